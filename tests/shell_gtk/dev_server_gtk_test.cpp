// A development build under Xvfb: both windows load the page from a real
// development server on its fixed port, and the page there calls the
// application's commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include "config/app_context.hpp"
#include "harness.hpp"
#include "hotkey/hotkey_config.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shared_states.hpp"
#include "platform/tcp.hpp"
#include "shell/gtk/client_script.hpp"
#include "shell/system_backend.hpp"

namespace tarrow::shell::gtk_test {
namespace {

// Asks for the stored setting many times, since a reply whose keys lost their
// order showed only now and then, and reports to the server.
const char* kDevPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const T = window.__TARROW__;
  const r = { client: typeof T, label: T ? T.label : "none", origin: location.origin };
  if (T) {
    try {
      const orders = new Set();
      for (let i = 0; i < 20; i++) {
        r.hotkey = await T.invoke("get_hotkey");
        orders.add(Object.keys(r.hotkey).join());
      }
      r.orders = [...orders];
    } catch (e) {
      r.error = String(e);
    }
  }
  await fetch("/report?" + encodeURIComponent(JSON.stringify(r)));
})();
</script></body></html>)HTML";

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The development server: the page for every path, and a report, recorded
// under the reporting window's label, for /report?<its JSON>.
void serve_dev_pages(platform::TcpListener listener, Recorder rec) {
  std::array<char, 65536> buffer{};
  for (;;) {
    auto stream = listener.accept();
    if (!stream) continue;
    (void)stream->set_read_timeout(std::chrono::seconds(10));
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = stream->read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      request.append(buffer.data(), *n);
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    std::string body = kDevPage, type = "text/html";
    if (const auto at = line.find("GET /report?"); at != std::string::npos) {
      const auto start = at + 12;
      const Json report =
          Json::parse(percent_decoded(line.substr(start, line.rfind(' ') - start)), nullptr, false);
      rec.record("report:" + report.value("label", std::string("unreadable")), report);
      body = "", type = "text/plain";
    }
    (void)stream->write_all("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
}

TARROW_SCENARIO(dev_build) {
  const std::string_view origin = config::kDevServerOrigin;
  const auto port = static_cast<std::uint16_t>(std::stoi(std::string(origin.substr(origin.rfind(':') + 1))));
  auto listener = platform::TcpListener::bind("127.0.0.1", port);
  if (!listener) {
    rec.record("server-error", listener.error());
    _exit(4);
  }
  std::thread(serve_dev_pages, std::move(*listener), rec).detach();

  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  const SharedStates states = manage_shared_states(builder);
  // A setting other than the default, so that the pages' answers show where
  // they come from.
  *states.hotkey_config->lock() = hotkey::HotkeyConfig{{"Alt"}, "F1"};
  builder.plugin(Plugin::opener(true))
      .plugin(Plugin::global_shortcut())
      .invoke_handler(app_invoke_handler)
      .paths(paths);
  auto app = builder.build(config::app_context(PageStore{}, true));
  if (!app) {
    rec.record("build-error", app.error().message);
    _exit(3);
  }
  app->run();
  _exit(98);
}

TEST(GtkDevelopmentBuild, BothWindowsPagesFromTheDevServerCallTheApplicationsCommands) {
  Scenario app("dev_build");
  for (const std::string label : {"main", "overlay"}) {
    SCOPED_TRACE(label);
    // A page without the client reports as "none".
    ASSERT_TRUE(
        wait_until([&] { return app.find("report:" + label) || app.find("report:none") || app.exited(); }));
    const auto report = app.find("report:" + label);
    ASSERT_TRUE(report) << "no report from " << label
                        << "; others: " << app.find("report:none").value_or(Json())
                        << app.find("server-error").value_or(Json());
    EXPECT_EQ((*report)["origin"], "http://localhost:1420");
    EXPECT_EQ((*report)["hotkey"], (Json{{"modifiers", {"Alt"}}, {"code", "F1"}}));
    EXPECT_EQ((*report)["orders"], (Json{"modifiers,code"}));
  }
}

// The web view matches no allow-list pattern that names a port.
TEST(GtkDevelopmentBuild, ClientPatternsNameNoPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"tarrow://localhost", "tarrow://localhost/*"},
      {"http://localhost:1420", "http://localhost/*"},
      {"http://[::1]:1420", "http://[::1]/*"},
      {"http://[::1]", "http://[::1]/*"},
  };
  for (const auto& [origin, pattern] : cases) EXPECT_EQ(gtk::allow_pattern(origin), pattern) << origin;
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
