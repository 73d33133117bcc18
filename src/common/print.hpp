// Every line the process writes to standard output or standard error goes
// through these helpers: the whole line, newline included, is written with one
// call under one process-wide lock, so lines from different threads never mix.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tarrow {

void print_out(std::string_view line);
void print_err(std::string_view line);

template <class... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  print_out(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  print_err(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarrow
