// The shell core over the headless backend: states, command routing and the
// page permissions, events, window events, window creation, paths, the build
// and calls from other threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "common/fatal.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/test_context.hpp"

namespace tarrow::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Kept as a string so that tests can append paths and ports to the website origin.
const std::string kWebsite(kWebsiteOrigin);

// An application over a headless backend, run so that the configured windows
// exist. `calls` counts what reached the command handler.
class ShellTest : public ::testing::Test {
 protected:
  // Window event handlers must be pushed before this call, because they are given to the builder
  // here. run() then creates the configured windows. The handler records every command name it is
  // shown, answers echo, fail and debug_log, and returns false for any other name, so the shell
  // answers it as not found.
  void start(Context context = testing::minimal_context()) {
    Builder builder(backend);
    builder.invoke_handler([this](Invoke& call) {
      calls.push_back(call.command);
      if (call.command == "echo") {
        // args_error is set when the page's arguments could not be read. echo is the only command
        // here that reads them, so only echo turns that into a refusal.
        if (call.args_error) {
          call.reject(Json("echo cannot read its arguments: " + *call.args_error));
          return true;
        }
        // Answers with exactly what the shell passed in, so tests can see the arguments, window
        // label and origin as the page made them.
        call.resolve(Json{{"args", call.args}, {"label", call.window_label}, {"origin", call.origin}});
        return true;
      }
      if (call.command == "fail") {
        call.reject(Json("it failed"));
        return true;
      }
      if (call.command == "debug_log") {
        call.resolve(Json(nullptr));
        return true;
      }
      return false;
    });
    for (auto& h : window_handlers) builder.on_window_event(h);
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    app.emplace(std::move(*built));
    app->run();
  }
  AppHandle handle() const { return app->handle(); }

  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  // Empty until start() builds it, since the context is known only then.
  std::optional<App> app;
  std::vector<std::string> calls;
  std::vector<WindowEventHandler> window_handlers;
};

// --- State registry

struct Counter {
  int value = 0;
};
struct NeverRegistered {};

TEST(StateRegistry, HandsOutTheRegisteredInstanceAndRefusesUnknownTypes) {
  auto backend = std::make_shared<HeadlessBackend>();
  auto counter = std::make_shared<Counter>();
  auto app =
      Builder(backend).manage(counter).manage(std::make_shared<Counter>()).build(testing::minimal_context());
  ASSERT_TRUE(app.has_value());
  const AppHandle handle = app->handle();

  // The first registration of a type is the one every caller shares.
  handle.state<Counter>().value = 7;
  EXPECT_EQ(&handle.state<Counter>(), counter.get());
  EXPECT_EQ(counter->value, 7);
  // try_state gives null for a type that was never registered, while state throws a FatalError
  // naming the type.
  EXPECT_EQ(handle.try_state<NeverRegistered>(), nullptr);
  try {
    (void)handle.state<NeverRegistered>();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("NeverRegistered"));
  }
}

// --- Command routing

TEST_F(ShellTest, NamesThatMatchNoCommandAreNotFound) {
  start();
  for (const std::string& name :
       std::vector<std::string>{"Debug_log", "debug_log ", "debug", "window|close", "", "event|listen2",
                                std::string("debug_log\0junk", 14)}) {
    // The not-found text is built from the name as it was sent, NUL and trailing space included.
    EXPECT_EQ(backend->invoke("main", name), std::unexpected(Json("Command " + name + " not found"))) << name;
  }
  // Each of them reached the handler, which knew none of them.
  EXPECT_EQ(calls.size(), 7u);
}

TEST(CommandRouting, WithoutAHandlerEveryApplicationCommandIsNotFound) {
  auto backend = std::make_shared<HeadlessBackend>();
  auto app = Builder(backend).build(testing::minimal_context());
  ASSERT_TRUE(app.has_value());
  app->run();
  // get_hotkey is not a shell command, so with no handler it falls straight through to not found.
  EXPECT_EQ(backend->invoke("main", "get_hotkey"), std::unexpected(Json("Command get_hotkey not found")));
}

TEST_F(ShellTest, TheHandlerAnswersWithTheCallAsThePageMadeIt) {
  start();
  // A window's own page calls from the application's local origin, which the handler sees as the
  // origin.
  EXPECT_EQ(backend->invoke("overlay", "echo", Json{{"message", "hi"}}),
            (Json{{"args", {{"message", "hi"}}}, {"label", "overlay"}, {"origin", "tarrow://localhost"}}));
  // A page that passes no arguments hands the command an empty object.
  EXPECT_EQ(backend->invoke("main", "echo", Json(nullptr)).value().at("args"), Json::object());
  // The rejected value reaches the page unchanged as the error.
  EXPECT_EQ(backend->invoke("main", "fail"), std::unexpected(Json("it failed")));
}

// Arguments as a web view writes them (JSON.stringify): what has no JSON form,
// or no UTF-8 form, reaches the command as the reason it cannot be read, once
// its name matched; a shell command that reads an argument refuses the call
// with it. A NUL inside a text is kept.
TEST_F(ShellTest, ArgumentsThatCannotBeReadAreRefusedWithTheirOwnMessage) {
  start();
  struct Case {
    std::optional<std::string> written;
    std::string command;
    std::string refusal;
  };
  // The listen command is answered by the shell itself and reads an event argument, so its refusal
  // uses the shell's invalid-args wording.
  const std::string listen(commands::kListen);
  // No JSON form at all; a lone surrogate, which is valid JSON syntax but has no UTF-8 form; an
  // unknown command, whose unreadable arguments never matter; and an unterminated object sent to
  // listen.
  const Case refused[] = {
      {std::nullopt, "echo", "echo cannot read its arguments: they cannot be written as JSON"},
      {R"({"message":"\ud800"})", "echo",
       "echo cannot read its arguments: they are not JSON that can be read as UTF-8"},
      {std::nullopt, "nope", "Command nope not found"},
      {R"({"event":"x")", listen,
       "invalid args `event` for command `" + listen + "`: they are not JSON that can be read as UTF-8"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(backend->invoke_as_written("main", c.command, c.written), std::unexpected(Json(c.refusal)))
        << c.written.value_or("(nothing)");
  }
  // The handler saw the two echo calls and nope, but not listen, which the shell answered itself.
  EXPECT_THAT(calls, ElementsAre("echo", "echo", "nope"));
  // A shell command that reads no argument runs.
  EXPECT_EQ(backend->invoke_as_written("main", std::string(commands::kWindowTitle), std::nullopt),
            Json("Tarrow"));

  const auto echoed = backend->invoke_as_written("main", "echo", R"({"message":"a\u0000b"})");
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(echoed->at("args").at("message").get<std::string>(), std::string("a\0b", 3));
  // A page outside the grant still learns nothing but the refusal of the call.
  EXPECT_EQ(backend->invoke_as_written("main", "echo", std::nullopt, "https://elsewhere.example"),
            std::unexpected(Json("Command echo not allowed for window `main` at https://elsewhere.example")));
}

// Collects every answer that reaches a request, with the thread it came on.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, Json>> got;
  std::vector<std::thread::id> threads;
  // Builds a call from the main window at the local origin. Its resolve and reject callbacks both
  // record into got and threads under the mutex, so answers arriving on any thread are collected.
  InvokeRequest request(const std::string& command) {
    const auto record = [this](bool ok, Json v) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, std::move(v));
      threads.push_back(std::this_thread::get_id());
    };
    return InvokeRequest{"main",
                         "tarrow://localhost",
                         command,
                         Json::object(),
                         [record](Json v) { record(true, std::move(v)); },
                         [record](Json v) { record(false, std::move(v)); }};
  }
};

TEST(CommandRouting, EachCallGetsExactlyOneAnswer) {
  auto backend = std::make_shared<HeadlessBackend>();
  auto app = Builder(backend)
                 .invoke_handler([](Invoke& call) {
                   // Only the first answer reaches the page; the later resolve and reject calls
                   // are dropped.
                   call.resolve(Json("first"));
                   call.reject(Json("second"));
                   call.resolve(Json("third"));
                   // For "unknown" the shell's own rejection comes too late as well.
                   return call.command == "known";
                 })
                 .build(testing::minimal_context());
  ASSERT_TRUE(app.has_value());
  app->run();
  for (const std::string command : {"known", "unknown"}) {
    Answers answers;
    backend->host()->invoke(answers.request(command));
    // Runs any queued loop work, so that answers waiting in the queue would be counted too.
    backend->drain();
    ASSERT_EQ(answers.got.size(), 1u) << command;
    EXPECT_EQ(answers.got[0], std::make_pair(true, Json("first")));
  }
}

TEST(CommandRouting, AnAnswerGivenOnAnotherThreadArrivesOnTheEventLoop) {
  auto backend = std::make_shared<HeadlessBackend>();
  std::thread worker;
  auto app = Builder(backend)
                 .invoke_handler([&](Invoke& call) {
                   // The resolve callback is copied into the worker, so it outlives the Invoke;
                   // calling it from that thread only queues the answer.
                   worker = std::thread([resolve = call.resolve] { resolve(Json(42)); });
                   return true;
                 })
                 .build(testing::minimal_context());
  ASSERT_TRUE(app.has_value());
  app->run();

  Answers answers;
  backend->host()->invoke(answers.request("slow"));
  worker.join();
  EXPECT_TRUE(answers.got.empty());  // waiting in the loop's queue
  EXPECT_EQ(backend->drain(), 1u);
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], std::make_pair(true, Json(42)));
  // The answer was delivered on the thread that drained the loop, which is this one.
  EXPECT_EQ(answers.threads[0], std::this_thread::get_id());

  // The test control waits for such an answer by draining the queue itself.
  EXPECT_EQ(backend->invoke("main", "slow"), Json(42));
  // The second call started a new worker in the same variable, so it is joined again; assigning to
  // a thread that is still joinable would terminate.
  worker.join();
}

struct Refused {
  std::string label;
  std::string origin;
  std::string command;
  Json args = Json::object();
};

TEST_F(ShellTest, PagesOutsideTheGrantCallNothing) {
  start();
  // The website origin may not call application commands; other origins are refused, including a
  // lookalike host, the wrong scheme and empty. The site window's label has no grant at the local
  // origin, labels match case-sensitively, an unknown label has no grant, and the site may not
  // listen for events.
  const std::vector<Refused> cases = {
      {"main", kWebsite, "get_hotkey"},
      {"main", "https://evil.example", "echo"},
      {"main", "tarrow://localhost.evil", "echo"},
      {"main", "http://tarrow.localhost", "echo"},
      {"main", "", "echo"},
      {"moorhaven", "tarrow://localhost", "get_hotkey"},
      {"moorhaven", kWebsite, "opener|open_url", {{"url", kWebsite + "/x"}}},
      {"Main", "tarrow://localhost", "echo"},
      {"overlay2", "tarrow://localhost", "window|title"},
      {"main", kWebsite, "event|listen", {{"event", "bridge-payload-updated"}}},
  };
  for (const auto& c : cases) {
    auto result = backend->invoke(c.label, c.command, c.args, c.origin);
    ASSERT_FALSE(result.has_value()) << c.label << " " << c.origin << " " << c.command;
    // The refusal names the command, the label and the origin exactly as the call gave them.
    EXPECT_EQ(result.error(),
              Json("Command " + c.command + " not allowed for window `" + c.label + "` at " + c.origin));
  }
  // Refused calls never reach the handler, and nothing was opened.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(backend->opened_urls().empty());
}

TEST_F(ShellTest, ShellCommandsAreAnsweredOnlyWhenGranted) {
  start();
  // The minimal context's grant answers window|title for both configured windows and app|version
  // for main, but not window|show.
  EXPECT_EQ(backend->invoke("main", "window|title"), Json("Tarrow"));
  EXPECT_EQ(backend->invoke("overlay", "window|title"), Json("Tarrow Overlay"));
  EXPECT_EQ(backend->invoke("main", "app|version"), Json("3.2.0"));

  EXPECT_EQ(
      backend->invoke("overlay", "window|show"),
      std::unexpected(Json("Command window|show not allowed for window `overlay` at tarrow://localhost")));
  // A refused show leaves the window untouched: still hidden and with no recorded operation.
  EXPECT_FALSE(backend->window("overlay")->visible);
  EXPECT_TRUE(backend->window("overlay")->ops.empty());
  EXPECT_TRUE(calls.empty());  // shell commands never reach the application's handler
}

TEST_F(ShellTest, AGrantedWindowShowShowsTheCallingWindow) {
  Context context = testing::minimal_context();
  // Replacing the granted shell commands with only window|show grants it, and also takes away the
  // grant for window|title.
  context.permissions.shell_commands = {std::string(commands::kWindowShow)};
  start(std::move(context));
  EXPECT_EQ(backend->invoke("overlay", "window|show"), Json(nullptr));
  EXPECT_TRUE(backend->window("overlay")->visible);
  EXPECT_THAT(backend->window("overlay")->ops, ElementsAre("show"));
  // Not granted here any more.
  EXPECT_FALSE(backend->invoke("main", "window|title").has_value());
}

TEST_F(ShellTest, OpenUrlIsLimitedToTheWebsite) {
  start();
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::string host = kWebsite.substr(std::string("https://").size());
  // Allowed only with the origin's exact scheme and host, no port and a path after it. The bare
  // origin with no slash, http, another host, a suffixed host, user info, an added port, an
  // upper-case scheme and empty are refused.
  const std::vector<Case> cases = {
      {kWebsite + "/sign-in?redirect=tarrow", true},
      {kWebsite + "/", true},
      {kWebsite + "/a/b/c#frag", true},
      {kWebsite, false},
      {"http://" + host + "/sign-in", false},
      {"https://example.com/", false},
      {kWebsite + ".evil.com/", false},
      {kWebsite + "@evil.com/", false},
      {kWebsite + ":8443/", false},
      {"HTTPS://" + host + "/", false},
      {"", false},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    auto result = backend->invoke("main", "opener|open_url", Json{{"url", c.url}});
    if (c.allowed) {
      EXPECT_EQ(result, Json(nullptr)) << c.url;
      expected_opened.push_back(c.url);
    } else {
      EXPECT_EQ(result, std::unexpected(Json("Command opener|open_url not allowed for URL `" + c.url + "`")))
          << c.url;
    }
  }
  // Only the allowed URLs reached the opener, in the order they were called.
  EXPECT_EQ(backend->opened_urls(), expected_opened);
}

TEST_F(ShellTest, ShellCommandArgumentsAreChecked) {
  start();
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A missing key and an array body both read as the key missing. A wrong type names both the JSON
  // type and the value. Event names may contain only letters, digits, -, /, : and _, so a name
  // that could close a script string is refused. unlisten needs an unsigned id.
  const std::vector<Case> cases = {
      {"opener|open_url", Json::object(),
       "invalid args `url` for command `opener|open_url`: command opener|open_url missing required key url"},
      {"opener|open_url", Json::array({kWebsite + "/"}),
       "invalid args `url` for command `opener|open_url`: command opener|open_url missing required key url"},
      {"opener|open_url", Json{{"url", 5}},
       "invalid args `url` for command `opener|open_url`: invalid type: integer `5`, expected a string"},
      {"event|listen", Json{{"event", nullptr}},
       "invalid args `event` for command `event|listen`: invalid type: null, expected a string"},
      {"event|listen", Json{{"event", "x'); alert(1); ('"}},
       "invalid args `event` for command `event|listen`: invalid event name `x'); alert(1); ('`: only "
       "letters, "
       "digits, `-`, `/`, `:` and `_` are allowed"},
      {"event|unlisten", Json{{"event", "a"}},
       "invalid args `id` for command `event|unlisten`: command event|unlisten missing required key id"},
      {"event|unlisten", Json{{"event", "a"}, {"id", -1}},
       "invalid args `id` for command `event|unlisten`: invalid type: integer `-1`, expected an unsigned "
       "integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend->invoke("main", c.command, c.args), std::unexpected(Json(c.error))) << c.args.dump();
  }
  // Every call had bad arguments, so none reached the opener.
  EXPECT_TRUE(backend->opened_urls().empty());
}

TEST_F(ShellTest, TheOpenersFailureIsTheRejection) {
  start();
  // Makes the backend's opener fail; the text it gives becomes the rejection unchanged.
  backend->fail_open_url("no browser");
  EXPECT_EQ(backend->invoke("main", "opener|open_url", Json{{"url", kWebsite + "/x"}}),
            std::unexpected(Json("no browser")));
}

TEST_F(ShellTest, ListenGivesDistinctIdsAndUnlistenReleasesThem) {
  start();
  auto a = backend->invoke("main", "event|listen", Json{{"event", "bridge-payload-updated"}});
  auto b = backend->invoke("overlay", "event|listen", Json{{"event", "bridge-payload-updated"}});
  // Ids are unsigned numbers and differ even between windows listening for the same event.
  ASSERT_TRUE(a.has_value() && a->is_number_unsigned());
  ASSERT_TRUE(b.has_value() && b->is_number_unsigned());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(backend->invoke("main", "event|unlisten", Json{{"event", "bridge-payload-updated"}, {"id", *a}}),
            Json(nullptr));
  // Unlistening twice, or an id the page never had, is not an error.
  EXPECT_EQ(backend->invoke("main", "event|unlisten", Json{{"event", "bridge-payload-updated"}, {"id", *a}}),
            Json(nullptr));
  EXPECT_EQ(backend->invoke("main", "event|unlisten", Json{{"event", "x"}, {"id", 9999}}), Json(nullptr));
}

// --- Events

TEST_F(ShellTest, EmitReachesEveryWindow) {
  start();
  // One emit goes to both configured windows, each with the same name and payload.
  ASSERT_TRUE(handle().emit("bridge-payload-updated", Json{{"deck", "x"}}).has_value());
  for (const std::string label : {"main", "overlay"}) {
    const auto window = backend->window(label);
    ASSERT_TRUE(window.has_value());
    ASSERT_EQ(window->received.size(), 1u) << label;
    EXPECT_EQ(window->received[0].event, "bridge-payload-updated");
    EXPECT_EQ(window->received[0].payload, (Json{{"deck", "x"}}));
  }
  // The backend logs the emit once, although two windows received it.
  ASSERT_EQ(backend->events().size(), 1u);
  // A name that could break out of a page script is refused and sent nowhere.
  EXPECT_FALSE(handle().emit("a'b", Json(nullptr)).has_value());
  EXPECT_EQ(backend->events().size(), 1u);
}

// --- Window events

TEST_F(ShellTest, WindowEventHandlersRunInOrderAndMayKeepAWindow) {
  std::vector<std::string> seen;
  // Keeps only the overlay: on its close request the handler hides it and prevents the close.
  window_handlers.push_back([&](const Window& w, WindowEvent& e) {
    seen.push_back("first:" + w.label() + ":" + std::to_string(static_cast<int>(e.kind)));
    if (e.kind == WindowEventKind::CloseRequested && w.label() == "overlay") {
      (void)w.hide();
      e.prevent_close();
    }
  });
  window_handlers.push_back([&](const Window& w, WindowEvent& e) {
    seen.push_back("second:" + w.label() + ":" + (e.close_prevented ? "kept" : "free"));
  });
  start();

  backend->request_close("overlay");
  // Handlers run in the order they were registered, and the second sees close_prevented as set by
  // the first; this handler prints CloseRequested as 0.
  EXPECT_THAT(seen, ElementsAre("first:overlay:0", "second:overlay:kept"));
  ASSERT_TRUE(backend->window("overlay").has_value());
  EXPECT_THAT(backend->window("overlay")->ops, ElementsAre("hide"));

  seen.clear();
  backend->request_close("main");
  // Nothing keeps main, so it closes and both handlers run again for the next event kind, 1.
  EXPECT_THAT(seen, ElementsAre("first:main:0", "second:main:free", "first:main:1", "second:main:free"));
  EXPECT_FALSE(backend->window("main").has_value());
  EXPECT_FALSE(handle().get_window("main").has_value());
  // created_order no longer lists the closed window, and the loop goes on because the overlay
  // still exists.
  EXPECT_THAT(backend->created_order(), ElementsAre("overlay"));
  EXPECT_FALSE(backend->loop_ended());
}

// --- Windows

TEST_F(ShellTest, ConfiguredWindowsAreCreatedInOrderBeforeTheSetupStep) {
  Context context = testing::minimal_context();
  WindowConfig later;
  later.label = "later";
  // Configured but not made at start, so it never appears among the created windows.
  later.create = false;
  context.config.windows.push_back(later);

  std::vector<std::string> at_setup;
  int setup_runs = 0;
  auto built = Builder(backend)
                   .setup([&](const AppHandle&) -> Result {
                     ++setup_runs;
                     at_setup = backend->created_order();
                     return {};
                   })
                   .build(std::move(context));
  ASSERT_TRUE(built.has_value());
  built->run();
  // A second run() neither creates the windows again nor repeats the setup step.
  built->run();  // the windows and the setup step are made once

  EXPECT_EQ(setup_runs, 1);
  // When setup runs, every window whose create flag is set already exists, in configuration order.
  EXPECT_THAT(at_setup, ElementsAre("main", "overlay"));
  EXPECT_THAT(backend->created_order(), ElementsAre("main", "overlay"));
  const auto main = backend->window("main");
  const auto overlay = backend->window("overlay");
  ASSERT_TRUE(main && overlay);
  // As configured by the minimal context: main is visible at the local index page, and the overlay
  // is hidden, has its own title and has no decorations.
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(overlay->visible);
  EXPECT_EQ(main->url, "tarrow://localhost/index.html");
  EXPECT_EQ(overlay->title, "Tarrow Overlay");
  EXPECT_FALSE(overlay->config.decorations);
}

TEST(Setup, AFailingSetupStepIsReportedAndTheLoopGoesOn) {
  auto backend = std::make_shared<HeadlessBackend>();
  auto built =
      Builder(backend)
          .setup([](const AppHandle&) -> Result { return std::unexpected(std::string("no reader")); })
          .build(testing::minimal_context());
  ASSERT_TRUE(built.has_value());
  ::testing::internal::CaptureStderr();
  built->run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The setup error is written to standard error ending in a newline, and the shell still answers
  // commands afterwards.
  EXPECT_THAT(err, HasSubstr("no reader"));
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(backend->invoke("main", "app|version"), Json("3.2.0"));
}

TEST_F(ShellTest, RuntimeWindowsTakeFreeLabelsOnly) {
  start();
  WindowConfig site;
  site.label = "moorhaven";
  site.title = "MoorHaven";
  site.url = kWebsite + "/tools";
  site.remote = true;
  std::vector<std::string> hooked;
  // Records each URL it is asked about and allows only those under the website origin followed by
  // a slash.
  site.navigation_hook = [&](const std::string& url) {
    hooked.push_back(url);
    return url.starts_with(kWebsite + "/");
  };
  auto window = handle().create_window(site);
  ASSERT_TRUE(window.has_value()) << window.error();
  EXPECT_EQ(window->label(), "moorhaven");

  // Its first load passed through its hook.
  EXPECT_THAT(hooked, ElementsAre(kWebsite + "/tools"));
  EXPECT_EQ(backend->window("moorhaven")->url, kWebsite + "/tools");
  EXPECT_TRUE(backend->window("moorhaven")->visible);

  // The hook refused, so navigate returns false and the window keeps its URL.
  EXPECT_FALSE(backend->navigate("moorhaven", "https://example.com/"));
  EXPECT_EQ(backend->window("moorhaven")->url, kWebsite + "/tools");
  EXPECT_TRUE(backend->navigate("moorhaven", kWebsite + "/next"));
  EXPECT_EQ(backend->window("moorhaven")->url, kWebsite + "/next");
  EXPECT_TRUE(backend->navigate("main", "tarrow://localhost/index.html"));  // no hook: allowed

  for (const std::string label : {"moorhaven", "main"}) {
    WindowConfig again;
    again.label = label;
    // Labels of windows made at run time and of configured windows both count as taken.
    EXPECT_EQ(handle().create_window(again),
              std::unexpected("a window with label `" + label + "` already exists"));
  }
  EXPECT_THAT(backend->created_order(), ElementsAre("main", "overlay", "moorhaven"));

  // A backend failure is returned as the creation error unchanged, and no window is left under the
  // label.
  backend->fail_create_window("no web view");
  WindowConfig other;
  other.label = "other";
  EXPECT_EQ(handle().create_window(other), std::unexpected(std::string("no web view")));
  EXPECT_FALSE(handle().get_window("other").has_value());
}

// A guarded window's fallback page is shown in place of a page that it
// refuses: one that it would refuse in its turn is no place to go.
TEST_F(ShellTest, AWindowsFallbackPageIsOneItsRuleKeeps) {
  start();
  const PageRule rule{"moorhaven.app", {"moorhaven.app/sign-in"}};
  struct Case {
    std::string fallback;
    std::optional<PageRule> rule;
    bool made;
  };
  // An empty fallback is accepted with or without a rule, while any other fallback without a rule
  // is refused. With the rule, only an https page on its host that is not the listed sign-in page
  // is kept; another scheme, another host, about:blank and text that is no URL are refused.
  const std::vector<Case> cases = {
      {"https://moorhaven.app/tools?x=1", rule, true},
      {"", std::nullopt, true},
      {"https://moorhaven.app/tools", std::nullopt, false},
      {"about:blank", rule, false},
      {"http://moorhaven.app/tools", rule, false},
      {"https://moorhaven.app/sign-in", rule, false},
      {"https://foreign.example/", rule, false},
      {"not a url", rule, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.fallback);
    WindowConfig site;
    // Each case gets its own label, so a made window never collides with a later case.
    site.label = "site-" + std::to_string(i);
    site.url = "https://moorhaven.app/start";
    site.remote = true;
    // The hook allows everything, so only the fallback check decides.
    site.navigation_hook = [](const std::string&) { return true; };
    site.page_rule = c.rule;
    site.fallback_page = c.fallback;
    const auto made = handle().create_window(site);
    if (c.made) {
      ASSERT_TRUE(made.has_value()) << made.error();
      EXPECT_EQ(backend->window(site.label)->config.fallback_page, c.fallback);
    } else {
      EXPECT_EQ(made, std::unexpected("the fallback page `" + c.fallback + "` of window `" + site.label +
                                      "` is not a page its rule keeps"));
      EXPECT_FALSE(backend->window(site.label).has_value());
    }
  }
}

TEST_F(ShellTest, WindowOperationsAreRecordedInOrder) {
  start();
  const auto overlay = handle().get_window("overlay");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_TRUE(overlay->unminimize().has_value());
  EXPECT_TRUE(overlay->show().has_value());
  EXPECT_TRUE(overlay->set_focus().has_value());
  EXPECT_TRUE(overlay->eval("go()").has_value());
  const auto record = backend->window("overlay");
  // Operations are recorded in call order, eval together with its script text.
  EXPECT_THAT(record->ops, ElementsAre("unminimize", "show", "focus", "eval:go()"));
  EXPECT_TRUE(record->visible && record->focused && !record->minimized);
  EXPECT_FALSE(backend->window("main")->focused);

  // From now on each operation returns this text as its error and is not recorded, so ops stays at
  // four.
  backend->fail_window_ops("window is gone");
  EXPECT_EQ(overlay->hide(), std::unexpected(std::string("window is gone")));
  EXPECT_EQ(overlay->eval("x"), std::unexpected(std::string("window is gone")));
  EXPECT_EQ(backend->window("overlay")->ops.size(), 4u);
}

// --- Paths

TEST(Paths, OverridesComeFirstAndResourcesStayInsideTheirDirectory) {
  auto backend = std::make_shared<HeadlessBackend>();
  PathOverrides overrides;
  // An override that is an error is handed back as that error instead of asking the platform.
  overrides.app_data_dir = PathResolver::PathResult(std::unexpected(std::string("no home")));
  overrides.executable_path = PathResolver::PathResult(std::filesystem::path("/opt/tarrow/tarrow"));
  auto app = Builder(backend).paths(overrides).build(testing::minimal_context());
  ASSERT_TRUE(app.has_value());
  const PathResolver paths = app->handle().path();

  EXPECT_EQ(paths.app_data_dir(), std::unexpected(std::string("no home")));
  // The resource directory is the parent of the overridden executable path, and resources resolve
  // inside it.
  EXPECT_EQ(paths.resource_dir(), std::filesystem::path("/opt/tarrow"));
  EXPECT_EQ(paths.resolve_resource("Quillon.exe"), std::filesystem::path("/opt/tarrow/Quillon.exe"));
  // Paths that climb out of the directory, absolute paths and an empty name are all refused.
  for (const char* bad : {"../Quillon.exe", "a/../../b", "/etc/passwd", ""}) {
    EXPECT_FALSE(paths.resolve_resource(bad).has_value()) << bad;
  }
}

TEST(Paths, WithoutOverridesThePlatformAnswers) {
  auto backend = std::make_shared<HeadlessBackend>();
  auto app = Builder(backend).build(testing::minimal_context());
  ASSERT_TRUE(app.has_value());
  const PathResolver paths = app->handle().path();
  const auto exe = paths.executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  // Without overrides, the executable is this test binary, its directory holds the resources, and
  // the data directory ends in the application's identifier.
  EXPECT_EQ(exe->filename(), "test_shell");
  EXPECT_EQ(paths.resource_dir(), exe->parent_path());
  const auto data = paths.app_data_dir();
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(data->filename(), "com.velmor.tarrow");
}

// --- Build

TEST(Build, ABackendThatCannotStartFailsTheBuild) {
  auto backend = std::make_shared<HeadlessBackend>();
  // The backend's start-up failure becomes the build error: message holds the text as given, and
  // debug holds it escaped inside a structured form.
  backend->fail_init("cannot open display \"\"");
  auto app = Builder(backend).build(testing::minimal_context());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "cannot open display \"\"");
  EXPECT_EQ(app.error().debug, "BuildError { kind: BackendInit, message: \"cannot open display \\\"\\\"\" }");
}

TEST(Build, AContextWithTwoWindowsOfOneLabelIsRefused) {
  auto backend = std::make_shared<HeadlessBackend>();
  Context context = testing::minimal_context();
  // Adds a copy of the first window; the error names its duplicated label in backticks.
  context.config.windows.push_back(context.config.windows.front());
  auto app = Builder(backend).build(std::move(context));
  ASSERT_FALSE(app.has_value());
  EXPECT_THAT(app.error().message, HasSubstr("`main`"));
  EXPECT_FALSE(app.error().debug.empty());
}

TEST(Build, OnlyTheOpenerWithItsScriptSwitchesTheLinkScriptOn) {
  // The link script is on only when the opener is given with its script flag set; the opener
  // without it, or another plugin alone, leaves it off.
  const std::vector<std::pair<std::vector<Plugin>, bool>> cases = {
      {{}, false},
      {{Plugin::opener(false)}, false},
      {{Plugin::global_shortcut()}, false},
      {{Plugin::opener(true), Plugin::global_shortcut()}, true},
  };
  for (const auto& [plugins, on] : cases) {
    auto backend = std::make_shared<HeadlessBackend>();
    Builder builder(backend);
    for (const auto& p : plugins) builder.plugin(p);
    auto app = builder.build(testing::minimal_context());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(backend->host()->opener_link_script(), on) << plugins.size();
  }
}

// --- Threads

TEST_F(ShellTest, OtherThreadsMayUseTheHandle) {
  start();
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::expected<Window, std::string> created = std::unexpected(std::string("not run"));
  Result evaluated;
  // The worker gets its own copy of the handle, taken by value.
  std::thread worker([&, app = handle()] {
    WindowConfig site;
    site.label = "moorhaven";
    site.url = kWebsite + "/";
    site.remote = true;
    created = app.create_window(site);
    if (created) evaluated = created->eval("window.location.replace('x')");
    (void)app.emit("tick", Json(1));
    app.run_on_main([&] { ran_on = std::this_thread::get_id(); });
    done = true;
  });
  // The worker's calls may wait for the loop, so this thread keeps draining until the worker is
  // done, and once more after the join for anything it queued last.
  while (!done) {
    backend->drain();
    std::this_thread::yield();
  }
  worker.join();
  backend->drain();

  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(evaluated.has_value());
  EXPECT_THAT(backend->window("moorhaven")->ops, ElementsAre("eval:window.location.replace('x')"));
  EXPECT_EQ(backend->events().size(), 1u);
  // run_on_main ran its body on the thread that drained the loop.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// --- Global shortcut facility

TEST_F(ShellTest, TheShortcutFacilityHoldsWhatIsRegistered) {
  auto flag = std::make_shared<Counter>();
  Builder builder(backend);
  builder.manage(flag).plugin(Plugin::global_shortcut());
  auto built = builder.build(testing::minimal_context());
  ASSERT_TRUE(built.has_value());
  built->run();
  GlobalShortcut& shortcuts = built->handle().global_shortcut();

  const ShortcutKeys ctrl_shift_e{kControl | kShift, *key_from_name("KeyE")};
  const ShortcutKeys alt_f1{kAlt, *key_from_name("F1")};
  // Makes the backend treat Alt+F1 as held elsewhere: registering it fails with that text, and a
  // press then reaches no shortcut.
  backend->hold_shortcut(alt_f1, "HotKey already registered");
  EXPECT_EQ(shortcuts.register_shortcut(alt_f1, {}),
            std::unexpected(std::string("HotKey already registered")));
  // press_shortcut tells whether a press reached a registered shortcut.
  EXPECT_FALSE(backend->press_shortcut());

  ASSERT_TRUE(shortcuts
                  .register_shortcut(ctrl_shift_e,
                                     [](const AppHandle& app, const ShortcutKeys& keys, ShortcutState state) {
                                       if (state == ShortcutState::Pressed &&
                                           keys.key == *key_from_name("KeyE")) {
                                         // The callback reaches managed state through the handle
                                         // and counts only presses of E.
                                         ++app.state<Counter>().value;
                                       }
                                     })
                  .has_value());
  EXPECT_TRUE(backend->press_shortcut());
  EXPECT_TRUE(backend->press_shortcut(ShortcutState::Released));
  // One press and one release give a count of 1.
  EXPECT_EQ(flag->value, 1);

  ASSERT_EQ(backend->shortcuts().size(), 1u);
  EXPECT_TRUE(shortcuts.unregister_all().has_value());
  EXPECT_TRUE(backend->shortcuts().empty());
  // unregister_all leaves the backend with no shortcuts, so a press reaches none.
  EXPECT_FALSE(backend->press_shortcut());
}

TEST_F(ShellTest, AtTheEndOfTheLoopExitActionsRunOnceAndTheShortcutGoes) {
  std::vector<std::string> seen;
  start();
  // Registered with an empty callback; it is here only to see that it is unregistered at the end.
  ASSERT_TRUE(handle().global_shortcut().register_shortcut({kControl | kShift, *key_from_name("KeyE")}, {}));
  handle().on_exit([&] { seen.push_back("first"); });
  handle().on_exit([&] { seen.push_back("second"); });

  // The overlay closing does not end the loop, so no exit action runs yet and the shortcut stays.
  backend->request_close("overlay");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(backend->shortcuts().size(), 1u);
  backend->request_close("main");
  // Closing the last window ends the loop: the exit actions run in registration order, and the
  // shortcut is unregistered.
  ASSERT_TRUE(backend->loop_ended());
  EXPECT_THAT(seen, ElementsAre("first", "second"));
  EXPECT_TRUE(backend->shortcuts().empty());

  // One registered after the end runs at once; the earlier ones never again.
  handle().on_exit([&] { seen.push_back("late"); });
  EXPECT_THAT(seen, ElementsAre("first", "second", "late"));
}

}  // namespace
}  // namespace tarrow::shell
