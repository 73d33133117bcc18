// The shell core behind AppHandle, Window, Builder and App: the state
// registry, the command routing with its permission check, the window-event
// handlers, the setup hook and the page-file serving. Backends see it only as
// a BackendHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/backend.hpp"
#include "shell/shell.hpp"

namespace tarrow::shell::detail {

// "3.2.0", with "-pre" and "+build" when present.
std::string semver_text(const SemVer& version);

// Event names reach page scripts; only letters, digits, '-', '/', ':' and '_'
// are allowed, and the name must not be empty.
bool valid_event_name(std::string_view event);

// Rust-style debug rendering of a text: quoted, with \" \\ \n \r \t and
// \u{..} for other control characters.
std::string debug_quote(std::string_view text);

// A call's arguments as the core reads them: an object (empty when the page
// passed none), or why they could not be read.
struct PageArgs {
  Json json = Json::object();
  std::optional<std::string> error;
};

class Core final : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::shared_ptr<Backend> backend);
  ~Core() override = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- Filled by the builder before build().
  void manage(std::type_index type, std::shared_ptr<void> state);
  void add_plugin(const Plugin& plugin);
  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void add_window_event_handler(WindowEventHandler handler) {
    window_handlers_.push_back(std::move(handler));
  }
  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_path_overrides(PathOverrides overrides) { path_overrides_ = std::move(overrides); }

  // Takes the context, attaches the backend and initialises it.
  std::expected<void, BuildError> build(Context context);
  // Hands the calling thread to the backend's event loop.
  void run();

  // --- Used by AppHandle, Window and PathResolver.
  void* state_ptr(std::type_index type) const;
  void* try_state_ptr(std::type_index type) const;
  [[nodiscard]] Backend& backend() const { return *backend_; }
  [[nodiscard]] const PathOverrides& path_overrides() const { return path_overrides_; }

  // --- BackendHost
  void invoke(InvokeRequest request) override;
  void window_event(const std::string& label, WindowEvent& event) override;
  std::optional<ServedFile> serve(std::string_view path) override;
  bool opener_link_script() const override { return opener_link_script_; }
  AppHandle handle() override { return AppHandle(shared_from_this()); }
  const Context& context() const override { return context_; }
  void on_loop_end() override;

  void add_exit_action(std::function<void()> fn);

 private:
  struct Answer;
  void on_ready();
  void run_shell_command(const std::string& command, const PageArgs& args, const std::string& label,
                         const std::shared_ptr<Answer>& answer);

  std::shared_ptr<Backend> backend_;
  Context context_;
  bool built_ = false;
  std::atomic<bool> ready_ran_{false};

  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  InvokeHandler invoke_handler_;
  std::vector<WindowEventHandler> window_handlers_;
  SetupHook setup_hook_;
  PathOverrides path_overrides_;
  // The opener and the shortcut facility are the backend's and always there;
  // a plug-in only switches on the opener's link-click page script.
  bool opener_link_script_ = false;

  struct Listener {
    std::string label;
    std::string event;
  };
  mutable std::mutex listeners_mutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;

  std::mutex exit_mutex_;
  std::vector<std::function<void()>> exit_actions_;
  bool loop_ended_ = false;
};

}  // namespace tarrow::shell::detail
