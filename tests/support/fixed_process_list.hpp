// A process list with fixed names, for tests and benchmarks; refresh() keeps
// them and counts the calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/process_list.hpp"

namespace tarrow::testing {

class FixedProcessList final : public platform::ProcessList {
 public:
  explicit FixedProcessList(std::vector<std::string> names) : names_(std::move(names)) {}
  void refresh() override { ++refreshes; }
  const std::vector<std::string>& names() const override { return names_; }
  void set(std::vector<std::string> names) { names_ = std::move(names); }
  int refreshes = 0;

 private:
  std::vector<std::string> names_;
};

}  // namespace tarrow::testing
