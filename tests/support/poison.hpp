// Poisons a shared state the way the system meets it: a holder that ends by a
// fatal error while holding the lock.
#pragma once

#include <stdexcept>

namespace tarrow::testing {

template <class State>
void poison(State& state) {
  try {
    auto lock = state.lock();
    throw std::runtime_error("fatal error while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tarrow::testing
