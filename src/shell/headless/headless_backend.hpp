// An in-process backend for tests: windows are records, pages are simulated,
// the event loop is a queue that the test drains. No display is needed.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace tarrow::shell {

struct EmittedEvent {
  std::string event;
  Json payload;
};

struct WindowRecord {
  WindowConfig config;  // as created (navigation hook included)
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::string url;  // current page
  std::string title;
  // Operations in order: "hide", "show", "unminimize", "focus", "eval:<script>".
  std::vector<std::string> ops;
  // Events emitted to every window while this one existed, in order.
  std::vector<EmittedEvent> received;
};

struct ShortcutRecord {
  ShortcutKeys keys;
  GlobalShortcut::Handler handler;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // --- Backend
  void attach(BackendHost& host) override;
  Result init() override;
  void run(std::function<void()> on_ready) override;
  [[nodiscard]] bool on_main_thread() const override;
  void post(std::function<void()> fn) override;
  Result create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  Result window_op(std::string_view label, WindowOp op) override;
  Result eval(std::string_view label, const std::string& script) override;
  std::optional<std::string> window_title(std::string_view label) override;
  Result emit_all(std::string_view event, const Json& payload) override;
  // The window's page hears the event when the window exists.
  Result emit_to(std::string_view label, std::string_view event, const Json& payload,
                 std::function<void(bool heard)> heard) override;
  UrlOpener& opener() override;
  GlobalShortcut& global_shortcut() override;

  // --- Test controls. All are thread-safe.

  // Calls a command as the page in `label` with `origin` would; the queue is
  // drained until the call is answered. Value on resolve, error on reject.
  std::expected<Json, Json> invoke(const std::string& label, const std::string& command,
                                   Json args = Json::object(),
                                   const std::string& origin = std::string(kLocalOrigin));
  // The same with the arguments as the web view writes them: their JSON text,
  // or nothing when it cannot write them; read as a real backend reads them.
  std::expected<Json, Json> invoke_as_written(const std::string& label, const std::string& command,
                                              std::optional<std::string> args_json,
                                              const std::string& origin = std::string(kLocalOrigin));
  // Submits a navigation of `label`'s web view to its hook: the decision
  // (true when the window has no hook). An allowed navigation changes `url`.
  // As in a real web view, a remote window's first load also passes through
  // its hook when the window is created; a refused first load leaves `url`
  // empty. Hooks run on the calling thread, outside the backend's lock.
  bool navigate(const std::string& label, const std::string& url);
  // A close request from the user; destroys the window unless a handler kept it.
  void request_close(const std::string& label);
  // Whether the last window has been closed, where a real loop would end.
  bool loop_ended();
  // Simulates a press or release of the registered shortcut (false when none).
  // With several registered, the one registered last is pressed.
  bool press_shortcut(ShortcutState state = ShortcutState::Pressed);
  // Asks the shell for a page file as a window's web view would ("/index.html",
  // "index.html", "/assets/app.js?v=1"); nothing when the store lacks it.
  std::optional<ServedFile> request_page(std::string_view path);
  // The shell core this backend is attached to (nothing before the build), for
  // tests that call it exactly as a backend does.
  BackendHost* host();
  // Runs queued work until the queue is empty; returns how many ran.
  std::size_t drain();

  std::optional<WindowRecord> window(const std::string& label);
  std::vector<EmittedEvent> events();
  std::vector<std::string> opened_urls();
  std::vector<ShortcutRecord> shortcuts();
  // Labels of windows in creation order (destroyed ones excluded).
  std::vector<std::string> created_order();

  // Failure injection: the next operations fail with the given message.
  void fail_init(std::optional<std::string> message);
  void fail_create_window(std::optional<std::string> message);
  // Window operations and page scripts (eval) of every window.
  void fail_window_ops(std::optional<std::string> message);
  void fail_open_url(std::optional<std::string> message);
  // Registering a shortcut equal to `keys` fails with `message` (another
  // program holds it).
  void hold_shortcut(ShortcutKeys keys, std::string message);
  void fail_unregister(std::optional<std::string> message);

 private:
  std::expected<Json, Json> call_host(const std::string& label, const std::string& command,
                                      std::expected<Json, std::string> args, const std::string& origin);
  class Opener;
  class Shortcuts;
  friend class Opener;
  friend class Shortcuts;

  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<std::string> order_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable_any queue_changed_;
  bool loop_ended_ = false;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_urls_;
  std::vector<ShortcutRecord> shortcuts_;
  std::vector<std::pair<ShortcutKeys, std::string>> held_;
  std::optional<std::string> fail_init_, fail_create_, fail_ops_, fail_open_, fail_unregister_;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<Shortcuts> shortcuts_facility_;
};

}  // namespace tarrow::shell
