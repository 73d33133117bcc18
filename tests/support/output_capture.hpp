// Captures what this process writes to standard output or standard error.
//
// The capture works on the file descriptor, so lines from any thread are
// caught. gtest prints its failures on standard output: a failure reported
// while standard output is captured would land in the capture and be lost.
// So a test releases the capture before it asserts on what it holds, and
// whenever the running test has failed while the capture was active (an
// ASSERT that returned early included: the destructor ends the capture then),
// the captured text is copied to the real stream, failure lines and all.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tarrow::testing {

class OutputCapture {
 public:
  enum Stream { kStdout = STDOUT_FILENO, kStderr = STDERR_FILENO };

  explicit OutputCapture(Stream stream) : fd_(stream), parts_before_(part_count()) {
    char name[] = "/tmp/tarrow-capture-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) throw std::runtime_error("cannot create a capture file");
    path_ = name;
    flush();
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~OutputCapture() {
    if (saved_ >= 0) (void)release();
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // What was written so far; the capture goes on.
  std::string peek() const {
    flush();
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Ends the capture and gives what was written.
  std::string release() {
    if (saved_ < 0) return text_;
    text_ = peek();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    ::unlink(path_.c_str());
    if (failed_since_start()) {
      const std::string shown = "--- captured " +
                                std::string(fd_ == kStdout ? "standard output" : "standard error") +
                                " ---\n" + text_ + "--- end of capture ---\n";
      (void)!::write(fd_, shown.data(), shown.size());
    }
    return text_;
  }

 private:
  static void flush() {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  static const ::testing::TestResult* result() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? info->result() : nullptr;
  }
  static int part_count() {
    const auto* r = result();
    return r ? r->total_part_count() : 0;
  }
  bool failed_since_start() const {
    const auto* r = result();
    if (!r) return false;
    for (int i = parts_before_; i < r->total_part_count(); ++i) {
      if (r->GetTestPartResult(i).failed()) return true;
    }
    return false;
  }

  int fd_;
  int parts_before_;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

}  // namespace tarrow::testing
