// The site window's web view under Xvfb: a page at the website's https origin
// (its document given from memory, so no TLS is needed) reaching a real
// bridge on a loopback port, and frames inside a page kept away from the
// navigation guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <future>
#include <string>
#include <thread>

#include "bridge/bridge_payload.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/site_window.hpp"
#include "build_config.hpp"
#include "harness.hpp"
#include "platform/tcp.hpp"
#include "shell/system_backend.hpp"

namespace tarrow::shell::gtk_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kOrigin(kWebsiteOrigin);

// On the loop: the web view of the top-level window titled `title`.
WebKitWebView* web_view_titled(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_WINDOW(w->data) || g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title.c_str()) != 0) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

template <class F>
auto on_loop(const AppHandle& app, F fn) {
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  app.run_on_main([fn, done] { done->set_value(fn()); });
  return result.get();
}

// Off the loop: waits until the window titled `title` has started its first
// load (a window with plain-http origins starts it only once its rules are
// in place), gives it `html` as the document at `base`, and records the
// page's result under "page" once its title reads "done:{json}".
void show_page(const AppHandle& app, const Recorder& rec, const std::string& title, const std::string& html,
               const std::string& base) {
  const auto started = [&] {
    return on_loop(app, [title] {
      WebKitWebView* web = web_view_titled(title);
      return web != nullptr && webkit_web_view_get_uri(web) != nullptr;
    });
  };
  for (int i = 0; i < 1200 && !started(); ++i) std::this_thread::sleep_for(25ms);
  on_loop(app, [title, html, base] {
    webkit_web_view_load_html(web_view_titled(title), html.c_str(), base.c_str());
    return true;
  });
  for (int i = 0; i < 2400; ++i) {
    const std::string text = on_loop(app, [title] {
      const char* t = webkit_web_view_get_title(web_view_titled(title));
      return std::string(t != nullptr ? t : "");
    });
    if (text.starts_with("done:")) {
      rec.record("page", Json::parse(text.substr(5)));
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  rec.record("page", "timeout");
}

// Builds the application in the child with the bridge states and runs its
// loop; `setup` runs once the loop is ready. Never returns.
[[noreturn]] void run_site_app(const fs::path& dir, const Recorder& rec,
                               std::function<void(const AppHandle&)> setup) {
  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  builder.manage(std::make_shared<bridge::LastSiteUrlState>()).plugin(Plugin::opener(false)).paths(paths);
  builder.setup([setup = std::move(setup)](const AppHandle& handle) {
    std::thread([setup, handle] { setup(handle); }).detach();
    return Result{};
  });
  auto app = builder.build(fixture_context("/* no page checks */"));
  if (!app) {
    rec.record("build-error", app.error().message);
    _exit(3);
  }
  app->run();
  _exit(98);
}

// The bridge's own request handling over a real loopback socket, on a free
// port; every request is recorded with the headers that tell who sent it.
std::uint16_t serve_recorded_bridge(bridge::BridgeContext context, const Recorder& rec) {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error());
  const std::uint16_t port = listener->port();
  std::thread([context = std::move(context), listener = std::move(*listener), rec]() mutable {
    for (;;) {
      auto stream = listener.accept();
      if (!stream || !stream->set_read_timeout(5s)) continue;
      std::string buffer(8192, '\0');
      const auto read = stream->read(buffer.data(), buffer.size());
      if (!read || *read == 0) continue;
      buffer.resize(*read);
      Json seen = {{"line", buffer.substr(0, buffer.find("\r\n"))}};
      for (const char* name : {"Host", "Origin", "Sec-Fetch-Mode", "Sec-Fetch-Dest"}) {
        const std::string head = std::string("\r\n") + name + ": ";
        if (const auto at = buffer.find(head); at != std::string::npos) {
          const auto start = at + head.size();
          seen[name] = buffer.substr(start, buffer.find("\r\n", start) - start);
        }
      }
      rec.record("request", seen);
      (void)stream->write_all(bridge::handle_bridge_request(context, buffer));
    }
  }).detach();
  return port;
}

std::vector<Json> requests(const Scenario& app) {
  std::vector<Json> seen;
  for (const auto& [key, value] : app.records()) {
    if (key == "request") seen.push_back(value);
  }
  return seen;
}

const char* kBridgePage = R"HTML(<!doctype html><html><body><script>
const bridge = "http://127.0.0.1:%PORT%", other = "http://localhost:%PORT%";
const go = async (url, init) => {
  try {
    const res = await fetch(url, init);
    return { status: res.status, body: await res.text() };
  } catch (e) {
    return { error: e.name };
  }
};
const image = (url) => new Promise((done) => {
  const i = new Image();
  i.onload = () => done("loaded");
  i.onerror = () => done("error");
  i.src = url;
});
(async () => {
  const r = { origin: location.origin, secure: isSecureContext };
  // A JSON body makes the ping a request that needs the preflight.
  r.ping = await go(bridge + "/site/ping", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  r.handOver = await go(bridge + "/site/get-import");
  r.again = await go(bridge + "/site/get-import");
  r.other = await go(other + "/site/ping", { method: "POST" });
  r.plantedByImage = await image(bridge + "/auth/callback?code=by-image");
  r.plantedByFetch = await go(bridge + "/auth/callback?code=by-fetch");
  document.title = "done:" + JSON.stringify(r);
})();
</script></body></html>)HTML";

TARROW_SCENARIO(site_page_reaches_bridge) {
  run_site_app(dir, rec, [rec](const AppHandle& handle) {
    auto pending = std::make_shared<bridge::PendingImportState>();
    live_reader::LiveDeckPayload snapshot;
    snapshot.ok = true;
    snapshot.source = "memory";
    snapshot.deck = {"Bash", "Strike"};
    snapshot.card_count = 2;
    *pending->lock() = snapshot;
    auto code = std::make_shared<bridge::LatestAuthCodeState>();
    const auto port = serve_recorded_bridge(
        {handle, std::make_shared<bridge::LatestBridgePayloadState>(), pending, code}, rec);

    WindowConfig config;
    config.label = "site";
    config.title = "Site Window";
    config.url = "about:blank";
    config.remote = true;
    config.navigation_hook = [](const std::string&) { return true; };
    config.plain_http_origins = {fmt::format("http://127.0.0.1:{}", port)};
    const auto made = handle.create_window(config);
    if (!made) rec.record("created", made.error());

    std::string html = kBridgePage;
    for (auto at = html.find("%PORT%"); at != std::string::npos; at = html.find("%PORT%")) {
      html.replace(at, 6, std::to_string(port));
    }
    show_page(handle, rec, "Site Window", html, kOrigin + "/tools/sts2/import");
    rec.record("code", code->lock()->has_value() ? Json(**code->lock()) : Json(nullptr));
    rec.record("pending", pending->lock()->has_value());
  });
}

TEST(GtkSiteWindow, AWebsitePageReachesTheLoopbackBridgeAndNoOtherPlainHttpAddress) {
  Scenario app("site_page_reaches_bridge");

  const auto page = app.wait_for("page", 60s);
  ASSERT_TRUE(page) << ::testing::PrintToString(app.records());
  ASSERT_TRUE(page->is_object()) << *page;
  EXPECT_EQ((*page)["origin"], kOrigin);
  EXPECT_EQ((*page)["secure"], true);
  EXPECT_EQ((*page)["ping"], (Json{{"status", 200}, {"body", "OK"}}));
  EXPECT_EQ((*page)["handOver"]["status"], 200);
  EXPECT_THAT((*page)["handOver"]["body"].get<std::string>(), HasSubstr(R"("deck":["Bash","Strike"])"));
  EXPECT_EQ((*page)["again"], (Json{{"status", 200}, {"body", "null"}}));
  // Blocked by the window, not by the server: the bridge answers that name
  // too, but never hears of it.
  EXPECT_EQ((*page)["other"], (Json{{"error", "TypeError"}}));
  // A page cannot plant a sign-in code: the browser says these are no
  // navigations, and the bridge refuses them.
  EXPECT_EQ((*page)["plantedByImage"], "error");
  EXPECT_EQ((*page)["plantedByFetch"], (Json{{"status", 400}, {"body", ""}}));
  EXPECT_EQ(app.wait_for("code"), Json(nullptr));
  EXPECT_EQ(app.wait_for("pending"), Json(false));

  const auto seen = requests(app);
  ASSERT_EQ(seen.size(), 6U) << ::testing::PrintToString(seen);
  EXPECT_THAT(seen[0]["line"].get<std::string>(), ::testing::StartsWith("OPTIONS /site/ping "));
  EXPECT_THAT(seen[1]["line"].get<std::string>(), ::testing::StartsWith("POST /site/ping "));
  EXPECT_EQ(seen[1]["Origin"], kOrigin);
  EXPECT_THAT(seen[2]["line"].get<std::string>(), ::testing::StartsWith("GET /site/get-import "));
  EXPECT_THAT(seen[4]["line"].get<std::string>(), ::testing::StartsWith("GET /auth/callback?code=by-image "));
  EXPECT_EQ(seen[4]["Sec-Fetch-Mode"], "no-cors");
  EXPECT_THAT(seen[5]["line"].get<std::string>(), ::testing::StartsWith("GET /auth/callback?code=by-fetch "));
  EXPECT_EQ(seen[5]["Sec-Fetch-Mode"], "cors");
  for (const auto& request : seen) EXPECT_THAT(request["Host"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
}

// The system's URL opener of the child: a desktop entry, the default for web
// addresses, that appends each URL it is given to `dir`/opened.
void install_recording_opener(const fs::path& dir) {
  const fs::path data = dir / "xdg-data", config = dir / "xdg-config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  tarrow::testing::write_file(dir / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
  fs::permissions(dir / "opener.sh", fs::perms::owner_all);
  tarrow::testing::write_file(data / "applications" / "tarrow-test-opener.desktop",
                              "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + (dir / "opener.sh").string() +
                                  " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
  const std::string defaults =
      "[Default Applications]\nx-scheme-handler/https=tarrow-test-opener.desktop\n"
      "x-scheme-handler/http=tarrow-test-opener.desktop\n";
  tarrow::testing::write_file(config / "mimeapps.list", defaults);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (data.string() + ":/usr/local/share:/usr/share").c_str(), 1);
}

// Frames of the website, of a foreign site and of the sign-in page; once
// they have loaded, the page itself goes to a foreign page, which the guard
// hands to the opener.
const char* kFramesPage = R"HTML(<!doctype html><html><body>
<iframe src="%ORIGIN%/tools/framed?f=1"></iframe>
<iframe src="https://evil.example/framed"></iframe>
<iframe src="%ORIGIN%/sign-in?framed=1"></iframe>
<script>
addEventListener("load", () => {
  document.title = "done:" + JSON.stringify({ frames: frames.length });
  setTimeout(() => { location.href = "https://evil.example/top"; }, 100);
});
</script></body></html>)HTML";

TARROW_SCENARIO(site_frames) {
  install_recording_opener(dir);
  run_site_app(dir, rec, [rec, dir](const AppHandle& handle) {
    // A document given from memory has no response for the guard to see,
    // so the page before it stands in as the last site URL.
    *handle.state<bridge::LastSiteUrlState>().lock() = kOrigin + "/before";
    const auto made = bridge::open_moorhaven_window(handle, "about:blank");
    if (!made) rec.record("created", made.error());
    std::string html = kFramesPage;
    for (auto at = html.find("%ORIGIN%"); at != std::string::npos; at = html.find("%ORIGIN%")) {
      html.replace(at, 8, kOrigin);
    }
    show_page(handle, rec, "MoorHaven", html, kOrigin + "/tools/frames?x=1");
    for (int i = 0; i < 1200 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(25ms);
    const auto last = *handle.state<bridge::LastSiteUrlState>().lock();
    rec.record("last", last ? Json(*last) : Json(nullptr));
  });
}

TEST(GtkSiteWindow, FramesReachNeitherTheOpenerNorTheLastSiteUrl) {
  Scenario app("site_frames");

  EXPECT_EQ(app.wait_for("page", 60s), (Json{{"frames", 3}}));
  EXPECT_EQ(app.wait_for("last", 60s), Json(kOrigin + "/before"));
  // The opener has been called by now; give a frame's URL, had one reached
  // it, no chance to be missed: the page's own navigation came after them.
  std::string opened;
  for (int i = 0; i < 1200; ++i) {
    opened = tarrow::testing::read_file(app.dir() / "opened");
    if (opened.ends_with("\n")) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(opened, "https://evil.example/top\n");
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
