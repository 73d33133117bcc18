// The desktop web-view shell: an application handle that any thread may copy
// and use, windows by label, commands from pages, events to pages, shared
// states by type, and the builder that wires it all before the event loop runs.
//
// The portable core lives here; a backend (GTK + WebKitGTK, or the headless one
// for tests) does the windows, the web views and the event loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/context.hpp"
#include "shell/shortcut.hpp"

namespace tarrow::shell {

// Objects keep their keys in insertion order, so a result or an event payload
// reaches the page with its keys in the order its writer gives them.
using Json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;

class Backend;
class AppHandle;
namespace detail {
class Core;
}

// A window looked up by label. Operations from any thread are carried to the
// event loop; each returns success or the backend's message.
class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);
  [[nodiscard]] const std::string& label() const { return label_; }
  Result hide() const;
  Result show() const;
  Result unminimize() const;
  Result set_focus() const;
  Result eval(const std::string& script) const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // For CloseRequested: a handler that calls prevent_close() keeps the window.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// Opens a URL with the system's default handler (a web address in the browser).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Result open_url(const std::string& url) = 0;
};

// The global-shortcut facility: at most the shortcuts registered through it,
// each with one bound handler, called on the event loop.
class GlobalShortcut {
 public:
  using Handler = std::function<void(const AppHandle&, const ShortcutKeys&, ShortcutState)>;
  virtual ~GlobalShortcut() = default;
  virtual Result unregister_all() = 0;
  virtual Result register_shortcut(const ShortcutKeys& keys, Handler handler) = 0;
};

// Directories. Tests may replace any of them (or make it fail) through the
// builder; otherwise they come from the platform.
class PathResolver {
 public:
  using PathResult = std::expected<std::filesystem::path, std::string>;
  explicit PathResolver(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  [[nodiscard]] PathResult app_data_dir() const;
  [[nodiscard]] PathResult executable_path() const;
  // The executable's own directory, where bundled resources sit.
  [[nodiscard]] PathResult resource_dir() const;
  // A relative path inside the resource directory.
  [[nodiscard]] PathResult resolve_resource(const std::filesystem::path& relative) const;

 private:
  std::shared_ptr<detail::Core> core_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // A state registered with the builder, by its type. Asking for a type that
  // was never registered is a fatal error.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_ptr(typeid(T)));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(try_state_ptr(typeid(T)));
  }

  [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
  // Creates a window at run time (from any thread); fails when the label is
  // taken or the backend cannot build it.
  std::expected<Window, std::string> create_window(WindowConfig config) const;
  // Sends the event to every page of every window.
  Result emit(std::string_view event, const Json& payload) const;
  // Sends the event to the page of the window `label`; `heard`, when given,
  // runs on the event loop afterwards, told whether one of the page's
  // listeners received it.
  Result emit_to(std::string_view label, std::string_view event, const Json& payload,
                 std::function<void(bool heard)> heard = {}) const;
  [[nodiscard]] PathResolver path() const { return PathResolver(core_); }
  [[nodiscard]] UrlOpener& opener() const;
  [[nodiscard]] GlobalShortcut& global_shortcut() const;
  [[nodiscard]] const Context& context() const;
  // Runs `fn` on the event loop (at once when already there).
  void run_on_main(std::function<void()> fn) const;
  // Runs `fn` once the event loop has ended, before the process waits for the
  // web engine to write its data: what holds a system resource (a port) lets
  // go of it there. Registered after the loop ended, it runs at once. Any
  // thread.
  void on_exit(std::function<void()> fn) const;

 private:
  void* state_ptr(std::type_index type) const;
  void* try_state_ptr(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

// One command call from a page, as the shell hands it to the command handler.
struct Invoke {
  std::string command;
  Json args;  // normally an object; an empty object when the page passed none
  // Why the page's arguments could not be read (args is then an empty
  // object): a command that reads an argument refuses the call with it, one
  // that reads none runs.
  std::optional<std::string> args_error;
  std::string window_label;
  std::string origin;
  AppHandle app;
  std::function<void(Json)> resolve;
  std::function<void(Json)> reject;
};

// The readers of a command's arguments, for the shell's own commands and the
// application's alike: the value under `key` of an object, or the refusal
// "invalid args `key` for command `command`: ..." around the reason (the
// arguments could not be read, the key is missing, the value is no string).
std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner);
std::expected<const Json*, std::string> required_arg(const Json& args,
                                                     const std::optional<std::string>& args_error,
                                                     std::string_view command, std::string_view key);
std::expected<std::string, std::string> string_arg(const Json& args,
                                                   const std::optional<std::string>& args_error,
                                                   std::string_view command, std::string_view key);
inline std::expected<const Json*, std::string> required_arg(const Invoke& call, std::string_view key) {
  return required_arg(call.args, call.args_error, call.command, key);
}
inline std::expected<std::string, std::string> string_arg(const Invoke& call, std::string_view key) {
  return string_arg(call.args, call.args_error, call.command, key);
}

// Returns true when it knows the command (and answers the call), false when
// not; the shell then rejects with "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupHook = std::function<Result(const AppHandle&)>;

struct BuildError {
  std::string message;
  std::string debug;  // the detailed form, for the crash log
};

// The platform plug-ins the builder can register.
struct Plugin {
  enum class Kind { Opener, GlobalShortcut } kind;
  bool open_links_script = false;  // Opener: hand clicked external links to open_url
  static Plugin opener(bool with_link_script) { return {Kind::Opener, with_link_script}; }
  static Plugin global_shortcut() { return {Kind::GlobalShortcut, false}; }
};

struct PathOverrides {
  std::optional<PathResolver::PathResult> app_data_dir = std::nullopt;
  std::optional<PathResolver::PathResult> executable_path = std::nullopt;
  std::optional<PathResolver::PathResult> resource_dir = std::nullopt;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  [[nodiscard]] AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop: creates the configured windows, runs the setup hook
  // once, then serves. The GTK backend never returns (the process ends with
  // exit code 0 when the last window is gone); the headless one returns after
  // the setup hook, and tests drive it from there.
  void run();

 private:
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& paths(PathOverrides overrides);
  std::expected<App, BuildError> build(Context context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<detail::Core> core_;
};

// The shell's own commands that pages can call (granted or not by the page
// permissions).
namespace commands {
inline constexpr std::string_view kListen = "event|listen";
inline constexpr std::string_view kUnlisten = "event|unlisten";
inline constexpr std::string_view kOpenUrl = "opener|open_url";
inline constexpr std::string_view kWindowTitle = "window|title";
inline constexpr std::string_view kWindowShow = "window|show";
inline constexpr std::string_view kAppVersion = "app|version";
}  // namespace commands

}  // namespace tarrow::shell
