// The real-window tests' entry: the test binary either runs the tests or, when
// started again by a test with a scenario's name, that scenario alone.
#include <gmock/gmock.h>

#include "harness.hpp"

int main(int argc, char** argv) {
  if (const auto code = tarrow::shell::gtk_test::run_scenario_if_asked(argc, argv)) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
