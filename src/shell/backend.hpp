// What a backend (GTK + WebKitGTK, headless) does for the shell core, and what
// the core offers the backend in return.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tarrow::shell {

struct ServedFile {
  std::string bytes;
  std::string_view content_type;
};

// One command call as a page sent it. Exactly one of resolve/reject is called,
// on the event loop, possibly later than the call returns.
struct InvokeRequest {
  std::string window_label;
  std::string origin;  // the page's origin, e.g. "tarrow://localhost"
  std::string command;
  // What the page passed; null when it passed nothing, which counts as {}.
  // An error when the backend could not read what the page passed: the call
  // is then refused with that reason and runs nothing.
  std::expected<Json, std::string> args = Json(nullptr);
  std::function<void(Json)> resolve;
  std::function<void(Json)> reject;
};

// Where a window's app page loads from: the local origin, or the development
// server when the configuration says so. `page` is the window's url
// ("index.html").
std::string app_page_url(const Config& config, std::string_view page);

// A page's arguments from their JSON text as the web view wrote them; nothing
// when the web view could not write them as JSON (a BigInt, a cycle). The
// error is the reason the call is refused with.
std::expected<Json, std::string> page_args_from_json(std::optional<std::string_view> text);

// Implemented by the core; called by the backend on the event loop.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // Checks the page permissions, runs a shell command or the application's
  // command handler, and answers through the request.
  virtual void invoke(InvokeRequest request) = 0;
  // Every event of every window; for CloseRequested the handlers may keep the
  // window (event.close_prevented).
  virtual void window_event(const std::string& label, WindowEvent& event) = 0;
  // A page file by its path ("/index.html"); nothing when absent.
  virtual std::optional<ServedFile> serve(std::string_view path) = 0;
  // Whether the URL opener's link-click page script is switched on.
  virtual bool opener_link_script() const = 0;
  virtual AppHandle handle() = 0;
  virtual const Context& context() const = 0;
  // The event loop has ended: the exit actions run and the global shortcut is
  // let go, before the backend waits for anything.
  virtual void on_loop_end() = 0;
};

enum class WindowOp { Hide, Show, Unminimize, Focus };

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by the builder, before init().
  virtual void attach(BackendHost& host) = 0;
  // Prepares the backend (opens the display); a failure fails the build.
  virtual Result init() = 0;
  // Runs the event loop. `on_ready` runs once on the loop when it starts: the
  // core creates the configured windows and runs the setup hook there. The GTK
  // backend never returns; the headless one returns after on_ready.
  virtual void run(std::function<void()> on_ready) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;
  // Queues `fn` on the event loop (any thread).
  virtual void post(std::function<void()> fn) = 0;

  // Windows. All may be called from any thread; the backend carries the work
  // to its event loop and waits for the result when called elsewhere.
  virtual Result create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result window_op(std::string_view label, WindowOp op) = 0;
  virtual Result eval(std::string_view label, const std::string& script) = 0;
  virtual std::optional<std::string> window_title(std::string_view label) = 0;
  // Sends an event to every page of every window.
  virtual Result emit_all(std::string_view event, const Json& payload) = 0;
  // Sends an event to the page of one window; `heard` runs on the event loop
  // afterwards, told whether a listener of that page received it.
  virtual Result emit_to(std::string_view label, std::string_view event, const Json& payload,
                         std::function<void(bool heard)> heard) = 0;

  virtual UrlOpener& opener() = 0;
  virtual GlobalShortcut& global_shortcut() = 0;
};

}  // namespace tarrow::shell
