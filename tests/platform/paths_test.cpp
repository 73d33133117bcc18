/*
 * Tests how app_data_dir picks a folder from XDG_DATA_HOME and HOME, and that executable_path
 * names the running test binary. Each table case sets both variables through EnvVar, which
 * restores them afterwards, so cases do not affect each other or later tests.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tarrow::platform {
namespace {

// Sets or unsets one environment variable for the test's length.
class EnvVar {
 public:
  // Only the pointer is stored, so `name` must outlive the object, as the string literals used
  // here do.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, because setenv or unsetenv may invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that each variable is restored exactly once.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, AppDataDirFollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // or the failure text
    bool ok;
  };
  // XDG_DATA_HOME counts only when set, non-empty and absolute. Otherwise HOME/.local/share is
  // used, and an unset or empty HOME is an error.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg/com.velmor.tarrow", true},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.velmor.tarrow", true},
      {"", "/home/u", "/home/u/.local/share/com.velmor.tarrow", true},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.velmor.tarrow", true},
      {"/data/xdg", std::nullopt, "/data/xdg/com.velmor.tarrow", true},
      {std::nullopt, std::nullopt, "no home directory: HOME is not set", false},
      {std::nullopt, "", "no home directory: HOME is not set", false},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    const auto r = app_data_dir("com.velmor.tarrow");
    ASSERT_EQ(r.has_value(), c.ok) << c.expected;
    // A failure compares its error text with `expected`.
    EXPECT_EQ(r ? r->string() : r.error(), c.expected);
  }
}

TEST(Paths, ExecutablePathIsThisProgram) {
  const auto p = executable_path();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "test_platform");
}

}  // namespace
}  // namespace tarrow::platform
