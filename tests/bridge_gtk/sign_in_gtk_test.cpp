// Sign-in through the real page in the real main window: the application's
// own configuration, page and commands, its bridge on the bridge's port, and
// the website's stand-in answering the code exchange over https.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <string>
#include <thread>

#include "bridge/bridge_server.hpp"
#include "config/app_context.hpp"
#include "config/page_files.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shared_states.hpp"
#include "platform/tcp.hpp"
#include "shell/system_backend.hpp"
#include "shell_gtk/harness.hpp"
#include "support/private_web.hpp"

namespace tarrow::shell::gtk_test {
namespace {

namespace fs = std::filesystem;

// The application's page and commands, with each answer to the page's code
// poll and each of its log lines recorded; the parent's word "reload" loads
// the main page again.
TARROW_SCENARIO(real_sign_in) {
  Builder builder(make_system_backend());
  const SharedStates states = manage_shared_states(builder);
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  paths.resource_dir = PathResolver::PathResult(fs::path(TARROW_BUILD_DIR));
  builder.plugin(Plugin::opener(true)).paths(paths);
  builder.invoke_handler([rec](Invoke& call) {
    if (call.command == "get_latest_auth_code") {
      call.resolve = [rec, resolve = call.resolve](Json value) {
        rec.record("poll", value);
        resolve(std::move(value));
      };
    }
    if (call.command == "debug_log" && call.args.is_object())
      rec.record("log", call.args.value("message", ""));
    return app_invoke_handler(call);
  });
  builder.setup([=](const AppHandle& handle) {
    bridge::start_bridge_server(
        {handle, states.latest_bridge_payload, states.pending_import, states.latest_auth_code});
    std::thread([handle, dir] {
      while (!fs::exists(dir / "reload")) std::this_thread::sleep_for(25ms);
      handle.run_on_main([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (!GTK_IS_WINDOW(w->data) || g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Tarrow") != 0)
            continue;
          if (GtkWidget* web = gtk_bin_get_child(GTK_BIN(w->data)); web != nullptr && WEBKIT_IS_WEB_VIEW(web))
            webkit_web_view_reload(WEBKIT_WEB_VIEW(web));
        }
        g_list_free(windows);
      });
    }).detach();
    return Result{};
  });
  auto app = builder.build(config::app_context(PageStore(config::page_files())));
  if (!app) {
    rec.record("build-error", app.error().message);
    _exit(3);
  }
  app->run();
  _exit(98);
}

std::vector<Json> recorded(const Scenario& app, const std::string& key) {
  std::vector<Json> values;
  for (const auto& [k, v] : app.records()) {
    if (k == key) values.push_back(v);
  }
  return values;
}

std::size_t exchange_posts(const tarrow::testing::PrivateWeb& web) {
  std::size_t n = 0;
  for (const auto& r : web.requests_to("/api/auth/tarrow/exchange")) n += r["method"] == "POST" ? 1 : 0;
  return n;
}

TEST(GtkSignIn, ACodeThatComesAfterThePollsIsExchangedOnceAndNotAgainAfterAReload) {
  tarrow::testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  web.routes({{"/api/auth/tarrow/exchange",
               {{"status", 200},
                {"headers",
                 {{"Content-Type", "application/json"},
                  {"Access-Control-Allow-Origin", "tarrow://localhost"},
                  {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                  {"Access-Control-Allow-Headers", "Content-Type"}}},
                {"body", R"({"user":{"email":"player@example.com"}})"}}}});
  Scenario app("real_sign_in");
  // The page has asked ten times after its load, in vain, and asks no more.
  ASSERT_TRUE(wait_until([&] { return recorded(app, "poll").size() >= 10; }))
      << ::testing::PrintToString(app.records());

  auto bridge = platform::TcpStream::connect("127.0.0.1", kBridgePort);
  ASSERT_TRUE(bridge.has_value());
  ASSERT_TRUE(
      bridge->write_all("GET /auth/callback?code=late-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").has_value());
  EXPECT_TRUE(wait_until([&] {
    const auto logs = recorded(app, "log");
    return std::find(logs.begin(), logs.end(), Json("Tarrow signed in:")) != logs.end();
  })) << ::testing::PrintToString(app.records());
  EXPECT_EQ(exchange_posts(web), 1U);

  // The page loads again and polls ten times more (a poll that finds a code
  // ends them): the code is not there.
  tarrow::testing::write_file(app.dir() / "reload", "now");
  ASSERT_TRUE(wait_until([&] {
    const auto polls = recorded(app, "poll");
    return polls.size() >= 20 || !polls.back().is_null();
  })) << ::testing::PrintToString(app.records());
  for (const auto& answer : recorded(app, "poll")) EXPECT_EQ(answer, Json(nullptr));
  EXPECT_EQ(exchange_posts(web), 1U) << ::testing::PrintToString(web.requests());
  const auto logs = recorded(app, "log");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), Json("Processing auth code:")), 1);
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
