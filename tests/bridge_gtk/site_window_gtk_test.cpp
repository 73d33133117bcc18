// The site window's web view under Xvfb: a page at the website's https origin
// (its document given from memory, so no TLS is needed) reaching a real
// bridge on a loopback port, and frames inside a page kept away from the
// navigation guard.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "bridge/bridge_payload.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/site_window.hpp"
#include "bridge/website.hpp"
#include "build_config.hpp"
#include "platform/tcp.hpp"
#include "shell/error_page.hpp"
#include "shell/system_backend.hpp"
#include "shell_gtk/harness.hpp"
#include "shell_gtk/x_client.hpp"
#include "support/private_web.hpp"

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
    if (!GTK_IS_WINDOW(w->data) || g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title.c_str()) != 0)
      continue;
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

// Off the loop: records the result of the page in the window titled `title`
// under "page" once its title reads "done:{json}".
void record_page_result(const AppHandle& app, const Recorder& rec, const std::string& title) {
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

// Off the loop: waits until the window titled `title` has started its first
// load (a window with plain-http origins starts it only once its rules are
// in place), gives it `html` as the document at `base`, and records the
// page's result.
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
  record_page_result(app, rec, title);
}

// Builds the application in the child with the bridge states and runs its
// loop; `setup` runs once the loop is ready. Never returns.
[[noreturn]] void run_site_app(const fs::path& dir, const Recorder& rec,
                               std::function<void(const AppHandle&)> setup) {
  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  // The guard's web-process part is built beside the executable.
  paths.resource_dir = PathResolver::PathResult(fs::path(TARROW_BUILD_DIR));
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
std::uint16_t serve_recorded_bridge(bridge::BridgeContext context, const Recorder& rec,
                                    std::uint16_t port_asked = 0) {
  auto listener = platform::TcpListener::bind("127.0.0.1", port_asked);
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
  for (const auto& request : seen)
    EXPECT_THAT(request["Host"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
}

// The system's URL opener of the child: a desktop entry, the default for web
// addresses, that appends each URL it is given to `dir`/opened.
void install_recording_opener(const fs::path& dir) {
  const fs::path data = dir / "xdg-data", config = dir / "xdg-config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  tarrow::testing::write_file(dir / "opener.sh",
                              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
  fs::permissions(dir / "opener.sh", fs::perms::owner_all);
  tarrow::testing::write_file(
      data / "applications" / "tarrow-test-opener.desktop",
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

// The site window on the stand-in's page of frames.
TARROW_SCENARIO(site_frames) {
  install_recording_opener(dir);
  run_site_app(dir, rec, [rec, dir](const AppHandle& handle) {
    const auto made = bridge::open_moorhaven_window(handle, kOrigin + "/tools/frames?x=1");
    if (!made) rec.record("created", made.error());
    record_page_result(handle, rec, "MoorHaven");
    for (int i = 0; i < 1200 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(25ms);
    const auto last = *handle.state<bridge::LastSiteUrlState>().lock();
    rec.record("last", last ? Json(*last) : Json(nullptr));
  });
}

TEST(GtkSiteWindow, FramesReachNeitherTheOpenerNorTheLastSiteUrl) {
  tarrow::testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  std::string html = kFramesPage;
  for (auto at = html.find("%ORIGIN%"); at != std::string::npos; at = html.find("%ORIGIN%")) {
    html.replace(at, 8, kOrigin);
  }
  web.routes(
      {{"/tools/frames", {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", html}}}});
  Scenario app("site_frames");

  EXPECT_EQ(app.wait_for("page", 60s), (Json{{"frames", 3}}));
  // The page the window shows, not one of its frames.
  EXPECT_EQ(app.wait_for("last", 60s), Json(kOrigin + "/tools/frames?x=1"));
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

// The site window on the website's stand-in, steered step by step by the
// parent: "js:<script>" runs a script in the window's page, "state" records
// the window's address, whether it is loading, the last site URL and the
// stored sign-in code. A bridge that records what
// reaches it listens on the bridge's own port. The window opens on the
// website's /p/start, or (`open_first` false) only when the bridge's sign-in
// callback asks for it.
void site_guard_app(const fs::path& dir, const Recorder& rec, bool open_first) {
  install_recording_opener(dir);
  run_site_app(dir, rec, [rec, dir, open_first](const AppHandle& handle) {
    auto code = std::make_shared<bridge::LatestAuthCodeState>();
    serve_recorded_bridge({handle, std::make_shared<bridge::LatestBridgePayloadState>(),
                           std::make_shared<bridge::PendingImportState>(), code},
                          rec, kBridgePort);
    if (open_first) {
      const auto made = bridge::open_moorhaven_window(handle, kOrigin + "/p/start");
      rec.record("created", made ? Json("ok") : Json(made.error()));
    } else {
      rec.record("created", "ok");
    }
    for (int step = 0;; ++step) {
      const fs::path file = dir / ("step-" + std::to_string(step));
      while (!fs::exists(file)) std::this_thread::sleep_for(25ms);
      const std::string command = tarrow::testing::read_file(file);
      if (command.starts_with("js:")) {
        const auto site = handle.get_window("moorhaven");
        rec.record("step-" + std::to_string(step),
                   site && site->eval(command.substr(3)) ? Json("ok") : Json("failed"));
      } else {
        const auto [uri, loading] = on_loop(handle, [] {
          WebKitWebView* web = web_view_titled("MoorHaven");
          const char* u = web != nullptr ? webkit_web_view_get_uri(web) : nullptr;
          const bool loading = web != nullptr && webkit_web_view_is_loading(web);
          return std::pair(std::string(u != nullptr ? u : ""), loading);
        });
        const auto last = *handle.state<bridge::LastSiteUrlState>().lock();
        const auto stored = *code->lock();
        rec.record("step-" + std::to_string(step), Json{{"uri", uri},
                                                        {"loading", loading},
                                                        {"last", last ? Json(*last) : Json(nullptr)},
                                                        {"code", stored ? Json(*stored) : Json(nullptr)}});
      }
    }
  });
}

TARROW_SCENARIO(site_guard) { site_guard_app(dir, rec, true); }
TARROW_SCENARIO(site_guard_by_callback) { site_guard_app(dir, rec, false); }

// A website page that the engine shows in a web process of its own (the
// response asks for a browsing context group of its own); its script
// reports its address to the stand-in as a request for "/ran" followed by
// that address's path and query.
const Json kOwnProcessPage = {
    {"status", 200},
    {"headers", {{"Content-Type", "text/html"}, {"Cross-Origin-Opener-Policy", "same-origin"}}},
    {"body",
     "<!doctype html><title>own process</title><p>own process</p>"
     "<script>fetch('/ran' + location.pathname + location.search);</script>"}};

class GtkSiteGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(web_.error(), "");
    const Json page = {{"status", 200},
                       {"headers", {{"Content-Type", "text/html"}}},
                       {"body", "<!doctype html><title>website page</title><p>website page</p>"}};
    routes_ = {{"/p/start", page},
               {"/p/A", page},
               {"/p/B", page},
               {"/p/own-process", kOwnProcessPage},
               {"/tarrow/webview-auth", kOwnProcessPage},
               {"/p/redirect",
                {{"status", 302}, {"headers", {{"Location", "http://moorhaven.app/after-redirect"}}}}}};
    web_.routes(routes_);
    start();
  }
  virtual bool opens_start_page() const { return true; }

  // A new application with its own data folder, so that its site window is
  // a new one, with no history.
  void start() {
    app_.reset();
    steps_ = 0;
    app_ = std::make_unique<Scenario>(opens_start_page() ? "site_guard" : "site_guard_by_callback");
    ASSERT_EQ(app_->wait_for("created"), Json("ok")) << ::testing::PrintToString(app_->records());
    if (!opens_start_page()) return;
    ASSERT_TRUE(wait_until([&] { return !web_.requests_to("/p/start").empty(); }));
    ASSERT_TRUE(wait_until([&] { return state().value("last", Json()) == Json(kOrigin + "/p/start"); }));
  }

  // The browser's return to the bridge at the end of sign-in.
  static void sign_in_callback(const std::string& code) {
    auto bridge = platform::TcpStream::connect("127.0.0.1", kBridgePort);
    ASSERT_TRUE(bridge.has_value());
    ASSERT_TRUE(
        bridge->write_all("GET /auth/callback?code=" + code + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(bridge->set_read_timeout(60s));
    char reply[256];
    ASSERT_TRUE(bridge->read(reply, sizeof reply).has_value());
  }
  // Whether the page's script at `address` (path and query) has run.
  bool script_ran(const std::string& address) {
    return wait_until([&] { return !web_.requests_to("/ran" + address).empty(); });
  }

  // Runs a script in the site window's page.
  void run(const std::string& script) {
    tarrow::testing::write_file(app_->dir() / ("step-" + std::to_string(steps_)), "js:" + script);
    ASSERT_EQ(app_->wait_for("step-" + std::to_string(steps_++)), Json("ok"));
  }
  // The window's address, whether it is loading, the last site URL and the
  // stored sign-in code.
  Json state() {
    tarrow::testing::write_file(app_->dir() / ("step-" + std::to_string(steps_)), "state");
    return app_->wait_for("step-" + std::to_string(steps_++)).value_or(Json());
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(tarrow::testing::read_file(app_->dir() / "opened"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool opened_count(std::size_t n) {
    return wait_until([&] { return opened().size() >= n; });
  }
  std::vector<Json> bridge_requests() const { return requests(*app_); }

  tarrow::testing::PrivateWeb web_;
  Json routes_;
  std::unique_ptr<Scenario> app_;
  int steps_ = 0;
};

TEST_F(GtkSiteGuard, RefusedTopLevelPagesAreNeverRequestedAndGoToTheOpenerOnce) {
  struct Case {
    std::string name, script, opened, never;  // `never`: a path no server may see
  };
  const std::string bridge = fmt::format("http://127.0.0.1:{}", kBridgePort);
  const std::vector<Case> cases = {
      {"form post to a foreign host",
       "document.body.innerHTML = '<form id=f method=post action=\"https://foreign.example/collect\">"
       "<input name=secret value=s3cret></form>'; document.getElementById('f').submit();",
       "https://foreign.example/collect", "/collect"},
      {"location to the bridge's callback", "location = '" + bridge + "/auth/callback?code=planted';",
       bridge + "/auth/callback?code=planted", "/auth/callback"},
      {"sign-in page", "location = '" + kOrigin + "/sign-in?next=1';", kOrigin + "/sign-in?next=1",
       "/sign-in"},
      {"sign-up page", "location.assign('" + kOrigin + "/sign-up');", kOrigin + "/sign-up", "/sign-up"},
      {"foreign page", "location = 'https://foreign.example/page';", "https://foreign.example/page", "/page"},
      {"website host over http", "location = 'http://moorhaven.app/plain';", "http://moorhaven.app/plain",
       "/plain"},
      {"the same link again", "location = 'http://moorhaven.app/plain';", "http://moorhaven.app/plain",
       "/plain"},
      {"unresolvable host", "location = 'https://nowhere.invalid/x';", "https://nowhere.invalid/x", "/x"},
      {"unresolvable host again", "location = 'https://nowhere.invalid/x';", "https://nowhere.invalid/x",
       "/x"},
      {"https redirect to http", "location = '" + kOrigin + "/p/redirect';",
       "http://moorhaven.app/after-redirect", "/after-redirect"},
  };
  std::size_t expected_opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.script);
    ++expected_opened;
    ASSERT_TRUE(opened_count(expected_opened)) << ::testing::PrintToString(opened());
    EXPECT_EQ(opened().back(), c.opened);
    // The window stays on its page, with no error page in its place (which
    // would keep the refused address). A refused redirect shows its target
    // as the view's address until the cancelled load has ended.
    Json now;
    EXPECT_TRUE(wait_until([&] { return (now = state())["uri"] == kOrigin + "/p/start"; })) << now;
    EXPECT_EQ(now["last"], kOrigin + "/p/start") << now;
    EXPECT_TRUE(web_.requests_to(c.never).empty()) << ::testing::PrintToString(web_.requests());
  }
  EXPECT_EQ(opened().size(), cases.size()) << ::testing::PrintToString(opened());
  // No planted code: the bridge heard nothing.
  EXPECT_TRUE(bridge_requests().empty()) << ::testing::PrintToString(bridge_requests());
  EXPECT_EQ(state()["code"], Json(nullptr));
  // Each website page was fetched once: the start, and the redirect's first leg.
  EXPECT_EQ(web_.requests_to("/p/start").size(), 1U);
  EXPECT_EQ(web_.requests_to("/p/redirect").size(), 1U);
}

TEST_F(GtkSiteGuard, HistoryKeepsTheLastSiteUrlAndABlankPageIsRefused) {
  run("location = '" + kOrigin + "/p/A';");
  ASSERT_TRUE(wait_until([&] { return state()["last"] == Json(kOrigin + "/p/A"); }));
  run("location = '" + kOrigin + "/p/B';");
  ASSERT_TRUE(wait_until([&] { return state()["last"] == Json(kOrigin + "/p/B"); }));
  run("history.back();");
  EXPECT_TRUE(wait_until([&] { return state()["uri"] == Json(kOrigin + "/p/A"); })) << state();
  EXPECT_EQ(state()["last"], Json(kOrigin + "/p/A"));
  run("history.forward();");
  EXPECT_TRUE(wait_until([&] { return state()["last"] == Json(kOrigin + "/p/B"); })) << state();

  run("location = 'about:blank';");
  // The blank page is left for the website page before it; nothing opens.
  EXPECT_TRUE(wait_until([&] { return state()["uri"] == Json(kOrigin + "/p/B"); })) << state();
  EXPECT_EQ(state()["last"], Json(kOrigin + "/p/B"));
  EXPECT_TRUE(opened().empty()) << ::testing::PrintToString(opened());
}

TEST_F(GtkSiteGuard, APageInAWebProcessOfItsOwnIsShownRunsAndIsStillGuarded) {
  run("location = '" + kOrigin + "/p/own-process?n=1';");
  EXPECT_TRUE(script_ran("/p/own-process?n=1")) << ::testing::PrintToString(web_.requests());
  EXPECT_TRUE(wait_until([&] { return state()["last"] == Json(kOrigin + "/p/own-process?n=1"); })) << state();
  EXPECT_EQ(state()["uri"], kOrigin + "/p/own-process?n=1");

  // Its foreign links and forms still go to the opener before any request.
  run("document.body.innerHTML = '<form id=f method=post action=\"https://foreign.example/collect\">"
      "<input name=secret value=s3cret></form>'; document.getElementById('f').submit();");
  ASSERT_TRUE(opened_count(1));
  run("location = 'https://foreign.example/from-own-process';");
  ASSERT_TRUE(opened_count(2));
  EXPECT_THAT(opened(),
              ElementsAre("https://foreign.example/collect", "https://foreign.example/from-own-process"));
  EXPECT_TRUE(web_.requests_to("/collect").empty()) << ::testing::PrintToString(web_.requests());
  EXPECT_TRUE(web_.requests_to("/from-own-process").empty()) << ::testing::PrintToString(web_.requests());
  EXPECT_EQ(state()["uri"], kOrigin + "/p/own-process?n=1");

  // Its website links lead on, and history goes back to it.
  run("location = '" + kOrigin + "/p/A';");
  EXPECT_TRUE(wait_until([&] { return state()["last"] == Json(kOrigin + "/p/A"); })) << state();
  run("history.back();");
  EXPECT_TRUE(wait_until([&] { return state()["uri"] == Json(kOrigin + "/p/own-process?n=1"); })) << state();
  EXPECT_EQ(state()["last"], Json(kOrigin + "/p/own-process?n=1"));
  EXPECT_EQ(opened().size(), 2U) << ::testing::PrintToString(opened());
  // Taken back, the page still reaches the website.
  run("fetch('/ran/after-back');");
  EXPECT_TRUE(script_ran("/after-back")) << ::testing::PrintToString(web_.requests());
}

// Sign-in finishes in the window: the callback's page, in a web process of
// its own, runs; a plain one after it runs too; a foreign link from it is
// refused before its request.
TEST_F(GtkSiteGuard, TheSignInPageRunsInAWebProcessOfItsOwnAndAPlainOneAfterIt) {
  sign_in_callback("first");
  EXPECT_TRUE(script_ran("/tarrow/webview-auth?code=first")) << ::testing::PrintToString(web_.requests());
  EXPECT_EQ(state()["last"], kOrigin + "/p/start");

  run("location = 'https://foreign.example/from-sign-in';");
  ASSERT_TRUE(opened_count(1));
  EXPECT_THAT(opened(), ElementsAre("https://foreign.example/from-sign-in"));
  EXPECT_TRUE(web_.requests_to("/from-sign-in").empty()) << ::testing::PrintToString(web_.requests());
  EXPECT_THAT(state()["uri"].get<std::string>(),
              ::testing::StartsWith(kOrigin + "/tarrow/webview-auth?code=first"));

  // The same page without the header, in the same window.
  Json plain = routes_;
  plain["/tarrow/webview-auth"]["headers"].erase("Cross-Origin-Opener-Policy");
  web_.routes(plain);
  sign_in_callback("second");
  EXPECT_TRUE(script_ran("/tarrow/webview-auth?code=second")) << ::testing::PrintToString(web_.requests());
  EXPECT_EQ(state()["last"], kOrigin + "/p/start");
}

class GtkSiteGuardByCallback : public GtkSiteGuard {
  bool opens_start_page() const override { return false; }
};

TEST_F(GtkSiteGuardByCallback, TheSignInPageRunsInANewWindowInAWebProcessOfItsOwn) {
  sign_in_callback("new");
  EXPECT_TRUE(script_ran("/tarrow/webview-auth?code=new")) << ::testing::PrintToString(web_.requests());
  EXPECT_EQ(state()["last"], Json(nullptr));
  run("location = 'https://foreign.example/from-new';");
  ASSERT_TRUE(opened_count(1));
  EXPECT_THAT(opened(), ElementsAre("https://foreign.example/from-new"));
  EXPECT_TRUE(web_.requests_to("/from-new").empty()) << ::testing::PrintToString(web_.requests());
  run("location = '" + kOrigin + "/p/A';");
  EXPECT_TRUE(wait_until([&] { return state()["last"] == Json(kOrigin + "/p/A"); })) << state();
}

// The sign-in callback's page for a new window: it reports each time it is
// shown (a request for "/ran" with its path and query, and "&shown=first"
// or "&shown=again"), and the first time only it then leaves itself by
// `leave`: at once while it loads, or once it has loaded and reported. Once
// it has called `leave` it says so ("&shown=left").
std::string leaving_page(const std::string& leave, bool while_loading) {
  const std::string report =
      "const report = (shown) =>"
      "  navigator.sendBeacon('/ran' + location.pathname + location.search + '&shown=' + shown);";
  const std::string body = while_loading
                               ? "report('first'); " + leave + " report('left');"
                               : "addEventListener('pageshow', (e) => {"
                                 "  const again = e.persisted ||"
                                 "    performance.getEntriesByType('navigation')[0].type === 'back_forward';"
                                 "  report(again ? 'again' : 'first');"
                                 "  if (!again) setTimeout(() => { " +
                                     leave +
                                     " report('left'); }, 0);"
                                     "});";
  return "<!doctype html><title>signed in</title><p>signed in</p><script>" + report + body + "</script>";
}

// A page that comes without a request is refused once it is shown, and never
// stays: the window goes back where it can, and shows the website's default
// page where it has nothing to go back to. A data: or blob: page is stopped
// before it loads, as any page the rule does not keep, so the page that
// asked for it stays.
TEST_F(GtkSiteGuardByCallback, AFirstPageThatLeavesItselfForAPageWithoutARequestEndsOnAWebsitePage) {
  enum class End { DefaultPage, ShownAgain, Stays };
  struct Case {
    std::string name, leave;
    bool while_loading;
    End end;
  };
  const std::string blob = "URL.createObjectURL(new Blob(['<title>blob</title>'], {type: 'text/html'}))";
  const std::vector<Case> cases = {
      {"about:blank by location.replace", "location.replace('about:blank');", false, End::DefaultPage},
      // While a page loads, the engine replaces it rather than adding to history.
      {"about:blank by location.href while loading", "location.href = 'about:blank';", true,
       End::DefaultPage},
      {"about:blank by location.href after loading", "location.href = 'about:blank';", false,
       End::ShownAgain},
      {"data: by location.replace", "location.replace('data:text/html,<title>data</title>');", false,
       End::Stays},
      {"blob: by location.replace", "location.replace(" + blob + ");", false, End::Stays},
  };
  const std::string default_page = bridge::website::default_page();
  const std::string default_ran = "/ran" + default_page.substr(kOrigin.size());
  Json routes = routes_;
  routes["/tools/sts2/reward-card-helper"] = {
      {"status", 200},
      {"headers", {{"Content-Type", "text/html"}}},
      {"body",
       "<!doctype html><title>default</title>"
       "<script>fetch('/ran' + location.pathname + location.search);</script>"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    routes["/tarrow/webview-auth"]["body"] = leaving_page(c.leave, c.while_loading);
    web_.routes(routes);
    if (i > 0) start();
    const std::string code = "case" + std::to_string(i);
    const std::string first = "/tarrow/webview-auth?code=" + code;
    const std::size_t default_shown = web_.requests_to(default_ran).size();
    sign_in_callback(code);
    ASSERT_TRUE(script_ran(first + "&shown=left")) << ::testing::PrintToString(web_.requests());

    const std::string end = c.end == End::DefaultPage ? default_page : kOrigin + first;
    Json now;
    EXPECT_TRUE(wait_until([&] {
      now = state();
      return now["uri"] == end && now["loading"] == false;
    })) << now;
    switch (c.end) {
      case End::DefaultPage:
        EXPECT_TRUE(wait_until([&] { return web_.requests_to(default_ran).size() == default_shown + 1; }))
            << ::testing::PrintToString(web_.requests());
        // The default page is a website page the window shows.
        EXPECT_EQ(now["last"], default_page);
        break;
      case End::ShownAgain:
        EXPECT_TRUE(script_ran(first + "&shown=again")) << ::testing::PrintToString(web_.requests());
        EXPECT_EQ(now["last"], Json(nullptr));
        break;
      case End::Stays:
        EXPECT_EQ(web_.requests_to(default_ran).size(), default_shown);
        EXPECT_EQ(now["last"], Json(nullptr));
        break;
    }
    EXPECT_TRUE(opened().empty()) << ::testing::PrintToString(opened());
  }
}

// A regular file where the window's compiled content rules are kept: the
// window that would let its pages reach the bridge over plain http cannot
// keep that exception to the bridge alone, so it is not made.
TARROW_SCENARIO(site_rules_planted) {
  tarrow::testing::write_file(dir / "data" / "com.velmor.tarrow" / "webview" / "content-rules", "planted");
  run_site_app(dir, rec, [rec](const AppHandle& handle) {
    for (const char* key : {"created", "again"}) {
      const auto made = bridge::open_moorhaven_window(handle, kOrigin + "/p/start");
      rec.record(key, made ? Json("ok") : Json(made.error()));
    }
    rec.record("window", handle.get_window("moorhaven").has_value());
  });
}

TEST(GtkSiteWindow, FailsClosedWhenItsContentRulesCannotBeKept) {
  tarrow::testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  Scenario app("site_rules_planted");
  for (const char* key : {"created", "again"}) {
    const auto made = app.wait_for(key);
    ASSERT_TRUE(made && made->is_string()) << key;
    EXPECT_THAT(made->get<std::string>(),
                ::testing::StartsWith(
                    "Failed to create MoorHaven window: cannot keep the window's content rules in "))
        << key;
  }
  EXPECT_EQ(app.wait_for("window"), Json(false));
  EXPECT_TRUE(web.requests().empty()) << ::testing::PrintToString(web.requests());
}

// The site window on the website's start page, and on demand (the word
// "next" in the directory) on another website page.
TARROW_SCENARIO(site_unreachable) {
  run_site_app(dir, rec, [rec, dir](const AppHandle& handle) {
    const auto made = bridge::open_moorhaven_window(handle, kOrigin + "/p/start");
    rec.record("created", made ? Json("ok") : Json(made.error()));
    while (!fs::exists(dir / "next")) std::this_thread::sleep_for(25ms);
    (void)bridge::open_moorhaven_window(handle, kOrigin + "/p/next");
    const auto uri = [&] {
      return on_loop(handle, [] {
        const char* u = webkit_web_view_get_uri(web_view_titled("MoorHaven"));
        return std::string(u != nullptr ? u : "");
      });
    };
    for (int i = 0; i < 2400 && uri() != kOrigin + "/p/next"; ++i) std::this_thread::sleep_for(25ms);
    rec.record("next", uri());
  });
}

// The contrast ratio of two 0xRRGGBB colours.
double contrast(std::uint32_t a, std::uint32_t b) {
  const auto rgba = [](std::uint32_t c) {
    return Rgba{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                static_cast<std::uint8_t>(c), 255};
  };
  return contrast_ratio(rgba(a), rgba(b));
}

// What the window shows: its most common colour, and how many of its pixels
// stand out from that colour by a contrast of at least 4.5 (the glyphs'
// cores of readable text).
struct Picture {
  std::uint32_t background = 0;
  std::size_t readable = 0;
};
Picture picture_of(XClient& x, const WindowInfo& window) {
  const auto pixels = x.pixels(window.x, window.y, window.width, window.height);
  std::map<std::uint32_t, std::size_t> counts;
  for (const auto p : pixels) ++counts[p];
  Picture picture;
  std::size_t most = 0;
  for (const auto& [colour, n] : counts) {
    if (n > most) std::tie(picture.background, most) = std::pair(colour, n);
  }
  for (const auto p : pixels) picture.readable += contrast(p, picture.background) >= 4.5 ? 1 : 0;
  return picture;
}

TEST(GtkSiteWindow, AWebsiteOutOfReachIsSaidInReadableTextOnTheWindowsBackground) {
  tarrow::testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  web.stop();
  Scenario app("site_unreachable");
  ASSERT_EQ(app.wait_for("created"), Json("ok"));
  XClient x;
  ASSERT_TRUE(x.ok());
  // A line of text has some hundreds of such pixels; WebKit's own error text
  // on this background has none.
  constexpr std::size_t kSomeText = 300;
  const auto readable = [&] {
    const auto window = x.window("MoorHaven");
    if (!window || !window->mapped) return false;
    const Picture p = picture_of(x, *window);
    return p.background == 0x0b0b0du && p.readable >= kSomeText;
  };
  EXPECT_TRUE(wait_until(readable)) << "no readable text on the window's background";
  const std::string shot = std::string(TARROW_BUILD_DIR) + "/site_window_unreachable.png";
  EXPECT_EQ(std::system(("import -window root " + shot + " 2>/dev/null").c_str()), 0);

  // The window that is open already says so too, for the page it was sent to.
  tarrow::testing::write_file(app.dir() / "next", "now");
  EXPECT_EQ(app.wait_for("next"), Json(kOrigin + "/p/next"));
  EXPECT_TRUE(wait_until(readable)) << "no readable text for the second page";
}

// The site window on a website page; once told, every window is closed as the
// user closes it, which ends the application.
TARROW_SCENARIO(site_cookie) {
  run_site_app(dir, rec, [rec, dir](const AppHandle& handle) {
    const auto made = bridge::open_moorhaven_window(handle, kOrigin + "/cookie");
    rec.record("created", made ? Json("ok") : Json(made.error()));
    while (!fs::exists(dir / "close")) std::this_thread::sleep_for(25ms);
    on_loop(handle, [] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_WINDOW(w->data) && gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL)
          gtk_window_close(GTK_WINDOW(w->data));
      }
      g_list_free(windows);
      return true;
    });
  });
}

TEST(GtkSiteWindow, TheWebsitesCookiesOutlastClosingTheWindows) {
  tarrow::testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  web.routes({{"/cookie",
               {{"status", 200},
                {"headers",
                 {{"Content-Type", "text/html"},
                  {"Cache-Control", "no-store"},
                  {"Set-Cookie", "session=kept; Max-Age=86400; Path=/; Secure"}}},
                {"body", "<!doctype html><title>cookie</title>"}}}});
  tarrow::testing::TempDir dir;
  for (std::size_t run = 1; run <= 2; ++run) {
    fs::remove(dir.path() / "app" / "close");
    Scenario app("site_cookie", dir.path() / "app");
    ASSERT_EQ(app.wait_for("created"), Json("ok"));
    ASSERT_TRUE(wait_until([&] { return web.requests_to("/cookie").size() == run; }))
        << ::testing::PrintToString(web.requests());
    tarrow::testing::write_file(dir.path() / "app" / "close", "now");
    EXPECT_EQ(app.wait_exit(), 0);
  }
  const auto seen = web.requests_to("/cookie");
  EXPECT_EQ(seen[0]["headers"].value("Cookie", ""), "");
  EXPECT_EQ(seen[1]["headers"].value("Cookie", ""), "session=kept");
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
