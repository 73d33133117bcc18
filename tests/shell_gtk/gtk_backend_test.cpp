// The GTK backend under Xvfb: real windows, real web views and real key grabs,
// one application per scenario in a process of its own (see harness.hpp).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "harness.hpp"
#include "shell/system_backend.hpp"
// Xlib last: its macros must not reach the headers above.
#include "x_client.hpp"

namespace tarrow::shell::gtk_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Set by run_app in the child process before anything is built. Handlers call on_main to record
// whether they ran on the thread that runs the application loop.
std::thread::id g_main_thread;  // the child's

bool on_main() { return std::this_thread::get_id() == g_main_thread; }

// Commands the fixture pages call.
InvokeHandler test_commands(Recorder rec) {
  // Returning true means this handler took the call, answering now or later. Returning false
  // leaves the name unanswered here, and the page then sees "Command nope not found".
  return [rec](Invoke& call) {
    if (call.command == "record") {
      // The key argument must be present; a missing value is recorded as null.
      rec.record(call.args.at("key").get<std::string>(), call.args.value("value", Json()));
      call.resolve(nullptr);
    } else if (call.command == "echo") {
      // Set when the page's arguments could not be read as JSON, such as a BigInt or a lone
      // surrogate. The tests expect exactly this prefix followed by that reason.
      if (call.args_error) {
        call.reject("invalid args for command `echo`: " + *call.args_error);
        return true;
      }
      // In the order the page should see.
      call.resolve(shell::Json{{"args", call.args}, {"label", call.window_label}, {"origin", call.origin}});
    } else if (call.command == "later") {
      // Answered from another thread, after the call has returned.
      std::thread([resolve = call.resolve, n = call.args.value("n", 0)] {
        // The copied resolve runs 50 ms later, after the handler has already returned true. The
        // page's {n: 21} resolves to 42.
        std::this_thread::sleep_for(50ms);
        resolve(n * 2);
      }).detach();
    } else if (call.command == "fail") {
      // Rejects with an object, which the page receives unchanged as its error value.
      call.reject(Json{{"code", 7}, {"text", "broken"}});
    } else if (call.command == "emit") {
      // Each event of the list in turn, from one other thread.
      std::thread([app = call.app, events = call.args.at("events")] {
        // Emits in list order from a single thread, so the page can rely on the order in which
        // events arrive; failures of emit are ignored.
        for (const auto& e : events) (void)app.emit(e.at("event").get<std::string>(), e.at("payload"));
      }).detach();
      // Resolves before the thread has emitted anything, which is why the page polls for its
      // events afterwards.
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
}

// Builds the application in the child and runs its loop; never returns.
[[noreturn]] void run_app(const fs::path& dir, const Recorder& rec, Context context,
                          const std::function<void(Builder&)>& customise = {}) {
  // This is done first, so that on_main is already correct in any handler run during build or
  // setup.
  g_main_thread = std::this_thread::get_id();
  Builder builder(make_system_backend());
  PathOverrides paths;
  // Data lives under the scenario's directory. The storage test starts a second process on the
  // same directory and expects the first run's local storage there.
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  builder.plugin(Plugin::opener(true))
      .plugin(Plugin::global_shortcut())
      .invoke_handler(test_commands(rec))
      .paths(paths);
  // Runs after the common plugins and handler are set, but before build.
  if (customise) customise(builder);
  auto app = builder.build(std::move(context));
  // A failed build is recorded and exits with 3, the status the no-display test expects.
  if (!app) {
    rec.record("build-error", app.error().message);
    _exit(3);
  }
  app->run();
  // The tests expect status 0 once the last window is gone, so that status comes from within run.
  // A return from run shows up as 98 instead.
  _exit(98);
}

// The page script of the app-page tests. Both windows run the command and
// event checks; `main` also runs the link clicks, the nested frame and waits
// for its first paint.
const char* kAppScript = R"JS(
(async () => {
  const T = window.__TARROW__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  const r = { label: T.label, origin: location.origin, secure: window.isSecureContext };
  r.echo = await settle(T.invoke("echo", { a: [1, "x", null], b: { c: true } }));
  r.noArgs = await settle(T.invoke("echo"));
  r.later = await settle(T.invoke("later", { n: 21 }));
  r.nope = await settle(T.invoke("nope"));
  r.fail = await settle(T.invoke("fail"));
  r.title = await settle(T.invoke("window|title"));
  r.show = await settle(T.invoke("window|show"));
  // A name is read with its length: the part before a NUL byte is no name.
  r.nulName = await settle(T.invoke("echo\u0000junk", {}));
  r.bigint = await settle(T.invoke("echo", { a: 1n }));
  r.surrogate = await settle(T.invoke("echo", { a: "\ud800" }));
  // The name is matched before the arguments are read.
  r.nopeBigint = await settle(T.invoke("nope", { a: 1n }));
  // Objects keep the order of their keys, every time.
  const orders = new Set();
  for (let i = 0; i < 20; i++) {
    const v = await T.invoke("echo", { z: 1, a: 2, m: { y: 1, b: 2 } });
    orders.add(Object.keys(v).join() + "|" + Object.keys(v.args).join() + "|" + Object.keys(v.args.m).join());
  }
  r.orders = [...orders];
  r.badListen = await settle(T.listen("bad name", () => {}));
  r.missing = (await fetch("/missing.txt")).status;
  r.scriptType = (await fetch("/scenario.js")).headers.get("content-type");

  const got = [];
  const event = "ping-" + T.label;
  const unlisten = await T.listen(event, (e) => got.push(e));
  await T.invoke("emit", { events: [{ event, payload: { n: 1, text: "\u00e9\u2028\"" } }] });
  for (let i = 0; i < 1200 && got.length === 0; i++) await sleep(50);
  unlisten();
  unlisten();
  // An event after unlisten, then one to a listener that stays: events
  // arrive in order, so the first would be there by the time the second is.
  let after = false;
  await T.listen(event + "-after", () => { after = true; });
  await T.invoke("emit", { events: [{ event, payload: { n: 2 } }, { event: event + "-after", payload: null }] });
  for (let i = 0; i < 1200 && !after; i++) await sleep(50);
  r.after = after;
  r.events = got;

  if (T.label === "main") {
    const opened = [];
    T.openUrl = (url) => { opened.push(url); return Promise.resolve(null); };
    // Last in line: keeps clicks the link script let through from navigating.
    window.addEventListener("click", (e) => e.preventDefault());
    const cases = [
      ["https://example.com/a", "_blank", {}],
      ["mailto:someone@example.com", "", { ctrlKey: true }],
      ["tel:+123", "", { shiftKey: true }],
      ["https://example.com/b", "", {}],
      ["https://example.com/c", "_blank", { altKey: true }],
      ["https://example.com/d", "_blank", { metaKey: true }],
      ["https://example.com/e", "_blank", { button: 1 }],
      ["ftp://example.com/f", "_blank", {}],
      ["https://example.com/g", "_blank", {}, true],
    ];
    r.links = [];
    for (const [href, target, init, handled] of cases) {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      a.textContent = "link";
      if (handled) a.addEventListener("click", (e) => e.preventDefault());
      document.body.appendChild(a);
      const before = opened.length;
      a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
      r.links.push(opened.length > before ? opened[opened.length - 1] : null);
      a.remove();
    }

    // A frame of another origin inside the app page posts on its own.
    const frame = () => {
      const tell = (v) => parent.postMessage(v, "*");
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarrow;
      if (!h) return tell({ handler: false, client: typeof window.__TARROW__ });
      h.postMessage({ command: "record", args: { key: "forged", value: 1 }, token: "guess" }).then(
        (answer) => tell({ handler: true, client: typeof window.__TARROW__, answer }),
        (error) => tell({ handler: true, client: typeof window.__TARROW__, thrown: String(error) }));
    };
    r.frame = await new Promise((resolve) => {
      window.addEventListener("message", (e) => resolve(e.data), { once: true });
      setTimeout(() => resolve("timeout"), 45000);  // within the test's own 60 s wait
      const f = document.createElement("iframe");
      f.style.display = "none";
      f.src = "data:text/html," + encodeURIComponent("<script>(" + frame.toString() + ")()<\/script>");
      document.body.appendChild(f);
    });
  }
  await T.invoke("record", { key: "page:" + T.label, value: r });
})();
)JS";

// Like the application's own rule: a close request on `overlay` only hides
// it, the first time; the second one lets it close.
void close_rules(Builder& builder, const Recorder& rec) {
  // One counter shared by every copy of the handler. Thanks to the short-circuit &&, only close
  // requests on overlay advance it.
  auto closes = std::make_shared<int>(0);
  builder.on_window_event([rec, closes](const Window& window, WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested) {
      // First overlay request: 0 == 0, so the window is kept and the counter becomes 1. Second
      // request: 1 != 0, so it is let go. Requests on main are never kept.
      const bool keep = window.label() == "overlay" && (*closes)++ == 0;
      // The recorded value is on_main(), so a test waiting for Json(true) also shows the handler
      // ran on the loop thread.
      rec.record("close:" + window.label() + (keep ? ":kept" : ":let-go"), on_main());
      if (keep) {
        (void)window.hide();
        // The window is hidden and its close cancelled, so the X window still exists but is
        // unmapped.
        event.prevent_close();
      }
    } else if (event.kind == WindowEventKind::Destroyed) {
      rec.record("destroyed:" + window.label(), on_main());
    }
  });
}

// Both windows load kAppScript, and the close rules apply to this scenario only.
TARROW_SCENARIO(app_pages) {
  run_app(dir, rec, fixture_context(kAppScript), [&](Builder& b) { close_rules(b, rec); });
}

// Every test starts its own process running this scenario.
Scenario app_scenario() { return Scenario("app_pages"); }

// Waiting for main's report first means the page has loaded before the X checks run.
TEST(GtkWindows, ConfiguredWindowsAreBuiltAsConfiguredAndPainted) {
  Scenario app = app_scenario();
  ASSERT_TRUE(app.wait_for("page:main")) << "the main page never reported";
  XClient x;
  ASSERT_TRUE(x.ok());

  const auto main = x.window("Tarrow");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->mapped);
  EXPECT_EQ(main->width, 560);
  EXPECT_EQ(main->height, 500);

  const auto overlay = x.window("Tarrow Overlay");
  ASSERT_TRUE(overlay) << "the hidden overlay has no X window";
  // The overlay is configured hidden: it has an X window that is not mapped.
  EXPECT_FALSE(overlay->mapped);
  EXPECT_EQ(overlay->width, 420);
  EXPECT_EQ(overlay->height, 320);
  // Both app pages live in one web process.
  EXPECT_EQ(app.children_named("WebKitWebProces").size(), 1u);

  // The page's red mark in the corner, its background elsewhere.
  EXPECT_TRUE(wait_until([&] { return x.pixel(main->x + 10, main->y + 10) == 0xff0000u; }))
      << "the page's mark never painted";
  // This point is away from the red corner mark, so it shows the page's background colour.
  EXPECT_EQ(x.pixel(main->x + 300, main->y + 300), 0x0d1322u);
  const std::string shot = std::string(TARROW_BUILD_DIR) + "/shell_gtk_main.png";
  // Saves a screenshot of the whole root window into the build directory; the command must exit
  // with 0.
  EXPECT_EQ(std::system(("import -window root " + shot + " 2>/dev/null").c_str()), 0);
}

// Sequence: an overlay close only hides it, a main close destroys main while the process keeps
// running, and a second overlay close destroys the last window, ending the process with status 0.
TEST(GtkWindows, CloseRequestsFollowTheHandlersAndTheLastWindowEndsTheProcess) {
  Scenario app = app_scenario();
  ASSERT_TRUE(app.wait_for("page:overlay"));
  XClient x;
  const auto overlay = x.window("Tarrow Overlay");
  const auto main = x.window("Tarrow");
  ASSERT_TRUE(overlay && main);

  x.request_close(overlay->id);
  EXPECT_EQ(app.wait_for("close:overlay:kept"), Json(true));
  EXPECT_TRUE(x.window("Tarrow Overlay")) << "a kept window was destroyed";

  x.request_close(main->id);
  EXPECT_EQ(app.wait_for("destroyed:main"), Json(true));
  // The toolkit reports the destruction before the X server has necessarily
  // removed the window.
  EXPECT_TRUE(wait_until([&] { return !x.window("Tarrow"); })) << "the closed window is still there";
  // Checked only after main is gone: the hidden overlay alone must keep the process alive.
  EXPECT_FALSE(app.exited()) << "the process ended while the overlay still exists";

  x.request_close(overlay->id);
  EXPECT_EQ(app.wait_for("destroyed:overlay"), Json(true));
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(GtkPages, CommandsAnswerWithValuesAndExactRejections) {
  Scenario app = app_scenario();
  for (const std::string label : {"main", "overlay"}) {
    SCOPED_TRACE(label);
    const auto page = app.wait_for("page:" + label);
    ASSERT_TRUE(page);
    const Json& r = *page;
    EXPECT_EQ(r["label"], label);
    EXPECT_EQ(r["origin"], "tarrow://localhost");
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["echo"]["ok"], (Json{{"args", {{"a", {1, "x", nullptr}}, {"b", {{"c", true}}}}},
                                     {"label", label},
                                     {"origin", "tarrow://localhost"}}));
    // echo with no arguments sees an empty object, not null.
    EXPECT_EQ(r["noArgs"]["ok"]["args"], Json::object());
    EXPECT_EQ(r["later"], (Json{{"ok", 42}}));
    EXPECT_EQ(r["nope"], (Json{{"err", "Command nope not found"}}));
    EXPECT_EQ(r["fail"], (Json{{"err", {{"code", 7}, {"text", "broken"}}}}));
    EXPECT_EQ(r["title"], (Json{{"ok", label == "main" ? "Tarrow" : "Tarrow Overlay"}}));
    // window|title answers while window|show is refused. The refusal names both the window's label
    // and the page's origin.
    EXPECT_EQ(
        r["show"],
        (Json{{"err", "Command window|show not allowed for window `" + label + "` at tarrow://localhost"}}));
    EXPECT_THAT(r["badListen"]["err"].get<std::string>(),
                HasSubstr("invalid args `event` for command `event|listen`"));
    // The explicit length of 27 keeps the NUL and "junk" in the expected text. Without it, the
    // std::string would end at the NUL.
    EXPECT_EQ(r["nulName"], (Json{{"err", std::string("Command echo\0junk not found", 27)}}));
    EXPECT_EQ(r["bigint"],
              (Json{{"err", "invalid args for command `echo`: they cannot be written as JSON"}}));
    EXPECT_EQ(
        r["surrogate"],
        (Json{{"err", "invalid args for command `echo`: they are not JSON that can be read as UTF-8"}}));
    // Only the unknown name is reported, not the BigInt, because the name is matched before the
    // arguments are read.
    EXPECT_EQ(r["nopeBigint"], (Json{{"err", "Command nope not found"}}));
    // A single entry shows that all 20 echoes had the same key order. That order is the handler's
    // construction order, then z,a,m and y,b as sent, not sorted.
    EXPECT_EQ(r["orders"], (Json{"args,label,origin|z,a,m|y,b"}));
    EXPECT_EQ(r["missing"], 404);
    EXPECT_EQ(r["scriptType"], "text/javascript");
    // One event, before unlisten; none after.
    EXPECT_EQ(r["after"], true);
    // Exactly one event, with é, U+2028 and a quote unchanged. The n: 2 event sent after unlisten
    // (called twice) never arrived.
    EXPECT_EQ(
        r["events"],
        (Json::array({{{"event", "ping-" + label}, {"payload", {{"n", 1}, {"text", "\u00e9\u2028\""}}}}})));
  }
}

// Only the first three cases reach the page's replaced openUrl; every other case records null.
TEST(GtkPages, LinkClicksThatAskForANewWindowGoToTheOpener) {
  Scenario app = app_scenario();
  const auto page = app.wait_for("page:main");
  ASSERT_TRUE(page);
  // In the order of the page's cases: target=_blank, Control, Shift; then a
  // plain same-window link, Alt, Meta, the middle button, an ftp link and a
  // click the page handled itself.
  EXPECT_EQ((*page)["links"], (Json{"https://example.com/a", "mailto:someone@example.com", "tel:+123",
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
}

// The frame's data: document has origin null. If it can post at all, the answer refuses the
// command for that origin, and no "forged" record may appear.
TEST(GtkPages, ANestedFrameOfAnotherOriginGetsNoCommand) {
  Scenario app = app_scenario();
  const auto page = app.wait_for("page:main");
  ASSERT_TRUE(page);
  const Json& frame = (*page)["frame"];
  ASSERT_TRUE(frame.is_object()) << frame;
  EXPECT_EQ(frame["client"], "undefined");
  if (frame["handler"] == true) {
    // The answer's JSON text, as the page's client would read it.
    ASSERT_TRUE(frame["answer"].is_string()) << frame;
    EXPECT_EQ(Json::parse(frame["answer"].get<std::string>()),
              (Json{{"ok", false}, {"error", "Command record not allowed for window `main` at null"}}));
  }
  EXPECT_FALSE(app.find("forged"));
}

// --- A window made at run time, from another thread, on a foreign page.

// Reports go out as navigations, which the hook records and refuses; the
// marker shows that every report came from the same, never replaced, document.
// The test itself asks for each report (a script run in the page) once the
// step before it has been seen, so that no report can overtake the
// navigation it follows.
const char* kSitePage = R"HTML(<!doctype html><html><body style="margin:0;background:#0b0b0d;color:#fff">
<a id="blank" href="https://example.invalid/blank-target" target="_blank" style="display:block;height:150px">blank</a>
<div id="pop" style="height:150px">popup</div>
<script>
var marker = String(Math.random()).slice(2);
var popup;
function report(what, extra) {
  location.href = "https://example.invalid/report/" + what + "?" + new URLSearchParams(Object.assign({ marker }, extra));
}
function reportStart() {
  report("start", {
    client: typeof window.__TARROW__,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarrow),
  });
  // Events of the application must never reach a foreign page.
  window.__TARROW__ = { __emit: () => report("emitted", {}) };
}
document.getElementById("pop").onclick = () => { popup = window.open("https://example.invalid/popup"); };
location.href = "https://example.invalid/sign-in?next=1";
</script></body></html>)HTML";

// Every byte except letters, digits, space, '-', '_' and '.' becomes %XX in uppercase hex; for
// example '<' becomes %3C.
std::string data_url(const std::string& html) {
  std::string url = "data:text/html;charset=utf-8,";
  for (const unsigned char c : html) {
    if (std::isalnum(c) != 0 || c == ' ' || c == '-' || c == '_' || c == '.') {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

// Navigations in record order. A hook call made off the loop thread gets " (off the loop)"
// appended, so an exact list comparison also shows every call ran on the loop.
std::vector<std::string> navigations(const Scenario& app) {
  std::vector<std::string> urls;
  for (const auto& [key, value] : app.records()) {
    if (key == "nav")
      urls.push_back(value["url"].get<std::string>() + (value["main"] == true ? "" : " (off the loop)"));
  }
  return urls;
}

bool saw(const Scenario& app, const std::string& prefix) {
  for (const auto& url : navigations(app)) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

bool wait_nav(const Scenario& app, const std::string& prefix) {
  return wait_until([&] { return saw(app, prefix); });
}

// Returns the text between the first "name=" and the next '&' or the end of the URL. For
// "...?marker=123&client=x" with "marker", that is "123"; if the name is absent, the result is
// empty.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

// Setup starts a thread that makes the window, opens a URL and then runs the parent's step
// scripts, all from outside the loop thread.
TARROW_SCENARIO(runtime_window) {
  const std::string site_url = data_url(kSitePage);
  run_app(dir, rec, fixture_context("/* no page checks */"), [&](Builder& builder) {
    builder.setup([rec, site_url, dir](const AppHandle& handle) {
      std::thread([handle, rec, site_url, dir] {
        WindowConfig config;
        config.label = "site";
        config.title = "Site Window";
        config.url = site_url;
        config.remote = true;
        config.width = 640;
        config.height = 360;
        config.background = Rgba{11, 11, 13, 255};
        config.webview_background = Rgba{11, 11, 13, 255};
        // A data: URL is recorded only as "data:", not the whole encoded page. Only data:
        // navigations are allowed, so every https navigation is recorded and refused, and the
        // first document stays.
        config.navigation_hook = [rec](const std::string& url) {
          rec.record("nav", Json{{"url", url.starts_with("data:") ? "data:" : url}, {"main", on_main()}});
          return url.starts_with("data:");
        };
        const auto made = handle.create_window(config);
        rec.record("created", made ? Json("ok") : Json(made.error()));
        // The same label a second time must fail; the test expects the exact message.
        const auto again = handle.create_window(config);
        rec.record("again", again ? Json("ok") : Json(again.error()));
        // No application handles this scheme: the system's message comes back.
        const auto opened = handle.opener().open_url("x-tarrow-unhandled:nothing");
        rec.record("open", opened ? Json("ok") : Json(opened.error()));
        // On the parent's word, step by step: a script to run in the page,
        // from this thread; "event" sends an event first (which must not
        // reach the page).
        for (int step = 0;; ++step) {
          // Step protocol: the parent writes step-N, this thread polls every 25 ms, runs it with
          // eval and records step-N as ok or failed. The next step number is only looked for after
          // that.
          const fs::path file = dir / ("step-" + std::to_string(step));
          while (!fs::exists(file)) std::this_thread::sleep_for(25ms);
          const std::string script = tarrow::testing::read_file(file);
          // The event goes out before the script runs, so the following report shows whether the
          // page's __emit was ever called.
          if (script.starts_with("event;")) (void)handle.emit("ping", Json{{"n", 1}});
          const auto site = handle.get_window("site");
          rec.record("step-" + std::to_string(step),
                     site && site->eval(script) ? Json("ok") : Json("failed"));
        }
      }).detach();
      // Setup returns at once; the detached thread keeps working after it.
      return Result{};
    });
  });
}

TEST(GtkRuntimeWindow, MadeFromAnotherThreadWithItsHookAndNoCommands) {
  Scenario app("runtime_window");

  EXPECT_EQ(app.wait_for("created"), Json("ok"));
  EXPECT_EQ(app.wait_for("again"), Json("a window with label `site` already exists"));
  const auto opened = app.wait_for("open");
  ASSERT_TRUE(opened && opened->is_string());
  EXPECT_NE(*opened, "ok");
  EXPECT_FALSE(opened->get<std::string>().empty());
  int steps = 0;
  // Writes the script file, then waits for the matching step record. The counter only advances
  // after both, so file and record numbers stay paired.
  const auto step = [&](const std::string& script) {
    tarrow::testing::write_file(app.dir() / ("step-" + std::to_string(steps)), script);
    return app.wait_for("step-" + std::to_string(steps++)) == Json("ok");
  };
  // The page's own script navigates to sign-in first; that navigation is refused, so the document
  // stays.
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/sign-in?next=1"))
      << ::testing::PrintToString(navigations(app));
  ASSERT_TRUE(step("reportStart()"));
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/report/start"))
      << ::testing::PrintToString(navigations(app));

  XClient x;
  const auto site = x.window("Site Window");
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->mapped);
  EXPECT_EQ(site->width, 640);
  EXPECT_EQ(site->height, 360);

  // Real clicks, so that the page acts on a user gesture.
  const auto click = [&](int dx, int dy) {
    return std::system(("xdotool mousemove --sync " + std::to_string(site->x + dx) + " " +
                        std::to_string(site->y + dy) + " click 1")
                           .c_str());
  };
  ASSERT_EQ(click(60, 75), 0);
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/blank-target"));
  ASSERT_TRUE(step("report('blank', {})"));
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/report/blank"));
  ASSERT_EQ(click(60, 225), 0);
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/popup"));
  // The expected opened=false shows window.open gave the page no window.
  ASSERT_TRUE(step("report('popup', { opened: String(popup !== null && popup !== undefined) })"));
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/report/popup"));
  ASSERT_TRUE(step("event; report('eval', {})"));
  ASSERT_TRUE(wait_nav(app, "https://example.invalid/report/eval"));

  const auto urls = navigations(app);
  ASSERT_GE(urls.size(), 8u) << ::testing::PrintToString(urls);
  // Taken from the start report, urls[2]. Every later report must carry the same marker, showing
  // the document was never replaced.
  const std::string marker = query_value(urls[2], "marker");
  ASSERT_FALSE(marker.empty());
  EXPECT_THAT(urls, ElementsAre("data:", "https://example.invalid/sign-in?next=1",
                                "https://example.invalid/report/start?marker=" + marker +
                                    "&client=undefined&handler=undefined",
                                "https://example.invalid/blank-target",
                                "https://example.invalid/report/blank?marker=" + marker,
                                "https://example.invalid/popup",
                                "https://example.invalid/report/popup?marker=" + marker + "&opened=false",
                                "https://example.invalid/report/eval?marker=" + marker));
}

// --- Global shortcut

TARROW_SCENARIO(shortcuts) {
  run_app(dir, rec, fixture_context(""), [&](Builder& builder) {
    builder.setup([rec](const AppHandle& handle) {
      auto& shortcuts = handle.global_shortcut();
      // A press only records. A release records, then unregisters all shortcuts and records the
      // result.
      auto handler = [rec](const AppHandle& app, const ShortcutKeys& keys, ShortcutState state) {
        const bool pressed = state == ShortcutState::Pressed;
        rec.record(pressed ? "pressed" : "released", Json{{"main", on_main()}, {"key", key_name(keys.key)}});
        if (!pressed) {
          const auto r = app.global_shortcut().unregister_all();
          rec.record("unregistered", r ? Json("ok") : Json(r.error()));
        }
      };
      const auto e = shortcuts.register_shortcut({kControl | kShift, *key_from_name("KeyE")}, handler);
      rec.record("register:e", e ? Json("ok") : Json(e.error()));
      // Expected to fail: the test process grabs Control+Alt+K with Num Lock before this scenario
      // starts.
      const auto k = shortcuts.register_shortcut({kControl | kAlt, *key_from_name("KeyK")}, handler);
      rec.record("register:k", k ? Json("ok") : Json(k.error()));
      return Result{};
    });
  });
}

TEST(GtkShortcut, PressesReachTheHandlerOnTheLoopAndGrabsAreAllOrNothing) {
  XClient x;
  ASSERT_TRUE(x.ok());
  const unsigned num_lock = x.num_lock_mask();
  // The test needs a nonzero Num Lock modifier, or the pre-grab would not differ from the plain
  // variant.
  ASSERT_NE(num_lock, 0u);
  // Another client holds Control+Alt+K, but only with Num Lock on.
  ASSERT_EQ(x.grab(XK_k, ControlMask | Mod1Mask | num_lock), 0);

  Scenario app("shortcuts");

  EXPECT_EQ(app.wait_for("register:e"), Json("ok"));
  EXPECT_EQ(app.wait_for("register:k"), Json("HotKey already registered: Control+Alt+KeyK"));
  // The failed shortcut left nothing behind: its other lock variants are free.
  EXPECT_EQ(x.grab(XK_k, ControlMask | Mod1Mask), 0);
  EXPECT_EQ(x.grab(XK_k, ControlMask | Mod1Mask | LockMask), 0);
  // The registered one is really held, in every lock variant.
  EXPECT_EQ(x.grab(XK_e, ControlMask | ShiftMask), BadAccess);
  EXPECT_EQ(x.grab(XK_e, ControlMask | ShiftMask | num_lock | LockMask), BadAccess);

  ASSERT_EQ(std::system("xdotool key ctrl+shift+e"), 0);
  EXPECT_EQ(app.wait_for("pressed"), (Json{{"main", true}, {"key", "KeyE"}}));
  EXPECT_EQ(app.wait_for("released"), (Json{{"main", true}, {"key", "KeyE"}}));
  EXPECT_EQ(app.wait_for("unregistered"), Json("ok"));
  // After unregister_all, the test process can grab the key itself.
  EXPECT_EQ(x.grab(XK_e, ControlMask | ShiftMask), 0) << "unregister_all kept the grab";
}

// --- Start-up

TARROW_SCENARIO(no_display) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // With both display variables removed, GTK cannot open a display and run_app exits with 3.
  run_app(dir, rec, fixture_context(""));
}

TEST(GtkInit, WithoutADisplayTheBuildFailsWithItsOwnMessage) {
  Scenario app("no_display");
  EXPECT_EQ(app.wait_for("build-error"), Json("failed to initialize GTK: cannot open display"));
  EXPECT_EQ(app.wait_exit(), 3);
}

// Local storage: shared by both windows, and still there after a restart
// with the same application data directory.
const char* kStorageScript = R"JS(
(async () => {
  const T = window.__TARROW__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await T.invoke("record", { key: "initial:" + T.label, value: localStorage.getItem("shared") });
  if (T.label === "main") {
    localStorage.setItem("shared", "kept");
  } else {
    let seen = null;
    for (let i = 0; i < 600 && (seen = localStorage.getItem("shared")) === null; i++) await sleep(100);
    await T.invoke("record", { key: "overlay-saw", value: seen });
  }
})();
)JS";

TARROW_SCENARIO(storage) { run_app(dir, rec, fixture_context(kStorageScript)); }

// How the first run ends: its windows closed by the user, or a signal from
// the desktop session.
enum class End { CloseWindows, Terminate, Interrupt };

class GtkStorage : public ::testing::TestWithParam<End> {};

// Runs twice on one temporary directory. The second process must read the value the first stored,
// whichever way the first one ended.
TEST_P(GtkStorage, LocalStorageIsSharedByTheWindowsAndLasts) {
  tarrow::testing::TempDir dir;
  {
    Scenario first("storage", dir.path());
    EXPECT_EQ(first.wait_for("initial:main"), Json(nullptr));
    // The value was written just now: the application ends at once.
    EXPECT_EQ(first.wait_for("overlay-saw"), Json("kept"));
    if (GetParam() == End::CloseWindows) {
      XClient x;
      const auto main = x.window("Tarrow");
      const auto overlay = x.window("Tarrow Overlay");
      ASSERT_TRUE(main && overlay);
      x.request_close(main->id);
      x.request_close(overlay->id);
    } else {
      // A signal from outside must still end the process with status 0, just like closing the
      // windows.
      first.signal(GetParam() == End::Terminate ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(first.wait_exit(), 0);
  }
  Scenario second("storage", dir.path());
  EXPECT_EQ(second.wait_for("initial:main"), Json("kept"));
}

INSTANTIATE_TEST_SUITE_P(Ends, GtkStorage,
                         ::testing::Values(End::CloseWindows, End::Terminate, End::Interrupt),
                         [](const auto& info) {
                           // Gives each instance a readable test name.
                           switch (info.param) {
                             case End::CloseWindows:
                               return "CloseWindows";
                             case End::Terminate:
                               return "Terminate";
                             case End::Interrupt:
                               return "Interrupt";
                           }
                           return "";
                         });

// --- The harness itself

// Held by a thread of the test process while a scenario starts. A scenario
// made by a fork would inherit it held and never get it; a new process has a
// lock of its own.
std::timed_mutex g_test_process_lock;

// In a new process this lock is free, so took is true at once. In a forked copy it would stay
// held, and took would be false after 30 s.
TARROW_SCENARIO(takes_the_test_process_lock) {
  const bool took = g_test_process_lock.try_lock_for(30s);
  rec.record("took", took);
  // _exit skips stdio flushing, so output is flushed by hand first.
  std::fflush(nullptr);
  _exit(0);
}

// A test thread holds the lock for the whole time the scenario starts, and releases it only after
// took has been read.
TEST(GtkHarness, AScenarioIsANewProcessNotAForkOfTheTestProcess) {
  std::promise<void> held, done;
  std::thread holder([&] {
    std::lock_guard lock(g_test_process_lock);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  Scenario scenario("takes_the_test_process_lock");
  const auto took = scenario.wait_for("took");
  done.set_value();
  holder.join();
  EXPECT_EQ(took, Json(true));
  EXPECT_EQ(scenario.wait_exit(), 0);
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
