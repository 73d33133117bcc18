/*
 * Checks the application context that app_context builds from the page store: its identity, its
 * two window configurations and icon, and its permission set. It also checks how the development
 * flag changes the loading URL and the admitted calling origin, using a headless backend to run
 * the built app. A separate test checks that the page store holds one index page, one script, one
 * stylesheet and one SVG, and that the index names each asset.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "build_config.hpp"
#include "config/page_files.hpp"
#include "shell/headless/headless_backend.hpp"

namespace tarrow::config {
namespace {

TEST(AppContext, IdentityAndWindows) {
  const auto ctx = app_context(shell::PageStore(page_files()));
  EXPECT_EQ(ctx.config.identity.product_name, "tarrow");
  EXPECT_EQ(ctx.config.identity.version, "3.2.0");
  EXPECT_EQ(ctx.config.identity.identifier, "com.velmor.tarrow");
  // The package version must match the identity string 3.2.0 as a SemVer whose two trailing string
  // fields are empty.
  EXPECT_EQ(ctx.package.version, (shell::SemVer{3, 2, 0, "", ""}));

  ASSERT_EQ(ctx.config.windows.size(), 2u);
  const auto& main = ctx.config.windows[0];
  const auto& overlay = ctx.config.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tarrow");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(560, 500));
  EXPECT_TRUE(main.visible && main.resizable && main.decorations && !main.always_on_top &&
              !main.skip_taskbar);
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.title, "Tarrow Overlay");
  EXPECT_EQ(std::pair(overlay.width, overlay.height), std::pair(420, 320));
  EXPECT_TRUE(!overlay.visible && !overlay.resizable && !overlay.decorations && overlay.always_on_top &&
              overlay.skip_taskbar);
  for (const auto& w : ctx.config.windows) {
    EXPECT_EQ(w.url, "index.html");
    EXPECT_FALSE(w.remote);
    EXPECT_EQ(w.theme, shell::Theme::Dark);
    EXPECT_EQ(w.background, (shell::Rgba{13, 19, 34, 255}));
    EXPECT_TRUE(w.create && w.focus && !w.center && !w.zoom_hotkeys && !w.incognito && !w.https_scheme);
  }
  EXPECT_EQ(ctx.window_icon.size(), 4096u);
}

TEST(AppContext, PermissionsGrantTheDefaultSetAndOpenUrlOnly) {
  const auto ctx = app_context(shell::PageStore(page_files()));
  EXPECT_EQ(ctx.permissions.windows, (std::vector<std::string>{"main", "overlay"}));
  const auto& granted = ctx.permissions.shell_commands;
  // The exact count pins the whole grant list: adding or dropping any command changes it, even one
  // that the lists below do not name.
  EXPECT_EQ(granted.size(), 78u);
  auto has = [&](std::string_view c) {
    return std::find(granted.begin(), granted.end(), c) != granted.end();
  };
  for (auto c : {"event|listen", "event|unlisten", "opener|open_url", "window|title", "app|version",
                 "window|internal_toggle_maximize"}) {
    EXPECT_TRUE(has(c)) << c;
  }
  for (auto c : {"window|show", "window|hide", "window|set_focus", "window|create", "window|close",
                 "opener|open_path", "shell|spawn", "global_shortcut|register"}) {
    EXPECT_FALSE(has(c)) << c;
  }
  EXPECT_EQ(ctx.permissions.open_url_prefixes, std::vector<std::string>{std::string(kWebsiteOrigin) + "/"});
}

// Both windows load from where the build says, and only the origin they load
// from (the page store's, or in a development build also the development
// server's) may call anything.
TEST(AppContext, DevelopmentBuildsLoadFromTheDevServerAndAdmitItsOriginOnly) {
  // With the flag left at its default, use_dev_url follows the build setting kDevServerBuild.
  EXPECT_EQ(app_context(shell::PageStore(page_files())).config.use_dev_url, kDevServerBuild);
  struct Case {
    bool development;
    std::string page_url;
    bool dev_server_may_call;
  };
  for (const auto& c : {Case{false, "tarrow://localhost/index.html", false},
                        Case{true, "http://localhost:1420/index.html", true}}) {
    auto backend = std::make_shared<shell::HeadlessBackend>();
    // Each case builds a fresh backend and app with the development flag passed explicitly, so
    // both branches run however this binary was built.
    auto app = shell::Builder(backend).build(app_context(shell::PageStore(page_files()), c.development));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app->run();
    for (const char* label : {"main", "overlay"}) {
      ASSERT_TRUE(backend->window(label).has_value()) << label;
      EXPECT_EQ(backend->window(label)->url, c.page_url) << label;
    }
    const std::string title(shell::commands::kWindowTitle);
    // The page store's origin may call the window title command in both cases, and the call
    // answers with the main window's title.
    EXPECT_EQ(backend->invoke("main", title, shell::Json::object(), "tarrow://localhost"),
              shell::Json("Tarrow"));
    EXPECT_EQ(backend->invoke("main", title, shell::Json::object(), "http://localhost:1420").has_value(),
              c.dev_server_may_call)
        << c.development;
    // Each of these origins differs from the development server's in only its port, its host or
    // its scheme, and none is admitted in either case.
    for (const char* other : {"http://localhost:1421", "http://127.0.0.1:1420", "https://localhost:1420"}) {
      EXPECT_FALSE(backend->invoke("main", title, shell::Json::object(), other).has_value()) << other;
    }
  }
}

TEST(PageStore, HoldsTheBuiltPageCompressed) {
  const shell::PageStore store(page_files());
  const auto keys = store.keys();
  // A build without the page leaves the store empty, and the test is then skipped rather than
  // failed.
  if (keys.empty()) GTEST_SKIP() << "built without the page";
  auto count = [&](std::string_view prefix, std::string_view suffix) {
    return std::count_if(keys.begin(), keys.end(),
                         [&](std::string_view k) { return k.starts_with(prefix) && k.ends_with(suffix); });
  };
  EXPECT_EQ(count("/index.html", ""), 1);
  EXPECT_EQ(count("/assets/", ".js"), 1);
  EXPECT_EQ(count("/assets/", ".css"), 1);
  EXPECT_EQ(count("/", ".svg"), 1);

  const auto index = store.get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
  // Every /assets/ key must appear verbatim in index.html, so the page refers to each stored
  // asset.
  for (auto k : keys) {
    if (k.starts_with("/assets/")) {
      EXPECT_NE(index->find(k), std::string::npos) << k;
    }
  }
  // A key that is not in the store yields an empty optional rather than a fallback page.
  EXPECT_FALSE(store.get("/missing.html").has_value());
  EXPECT_EQ(shell::PageStore::content_type("/index.html"), "text/html");
}

}  // namespace
}  // namespace tarrow::config
