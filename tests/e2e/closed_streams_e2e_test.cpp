// The real executable started with some of its standard streams closed, as a
// launcher or a service manager may start it: it still paints its page,
// serves the bridge, takes the hotkey and ends on SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace tarrow {
namespace {

using namespace e2e;

struct ClosedStreams {
  const char* name;
  std::vector<int> closed;
};
void PrintTo(const ClosedStreams& streams, std::ostream* out) { *out << streams.name; }

class AppE2EClosedStreams : public ::testing::TestWithParam<ClosedStreams> {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(wait_for([] { return !hotkey_held_by_another_client(); }));
  }
};

TEST_P(AppE2EClosedStreams, PaintsServesTakesTheHotkeyAndEndsOnSigterm) {
  AppUnderTest app;
  // Without a reader the setup step also writes a line to standard error
  // ("Failed to start reader server: ..."), besides the bridge's line to
  // standard output.
  fs::remove(app.res() / "Quillon.exe");
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  const auto& closed = GetParam().closed;
  app.start_with_env({{"DISPLAY", display()}}, closed);

  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  EXPECT_TRUE(wait_for_page_paint(main_id, std::string("e2e-closed-") + GetParam().name + ".png"))
      << "the page never painted";
  EXPECT_TRUE(wait_for([] {
    return bridge_request("POST /site/ping HTTP/1.1\r\nHost: 127.0.0.1:48721\r\n\r\n")
        .ends_with("\r\n\r\nOK");
  })) << app.err();
  EXPECT_TRUE(wait_for_hotkey_grab(grabs)) << app.out() << app.err();
  // The streams left open still carry their lines.
  if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
    EXPECT_NE(app.out().find("Tarrow bridge listening on 127.0.0.1:48721\n"), std::string::npos) << app.out();
  }
  if (std::find(closed.begin(), closed.end(), 2) == closed.end()) {
    EXPECT_NE(app.err().find("Failed to start reader server: "), std::string::npos) << app.err();
  }

  app.process().signal(SIGTERM);
  const auto code = app.process().wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the application did not end within 60 s of SIGTERM";
  EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, AppE2EClosedStreams,
                         ::testing::Values(ClosedStreams{"Input", {0}}, ClosedStreams{"Output", {1}},
                                           ClosedStreams{"Error", {2}},
                                           ClosedStreams{"OutputAndError", {1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarrow
