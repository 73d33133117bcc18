// The public face of the shell: windows, the application handle, paths, the
// builder and the application. Everything is carried to the core and from
// there to the backend, which brings calls from other threads to its loop.
#include "shell/shell.hpp"

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "shell/backend.hpp"
#include "shell/core.hpp"
#include "shell/page_rule.hpp"

namespace tarrow::shell {

// --- Window

Window::Window(std::shared_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

// The label is not checked here; each operation returns the backend's Result as is, so a Window
// whose window has gone gets the backend's error.
Result Window::hide() const { return core_->backend().window_op(label_, WindowOp::Hide); }
Result Window::show() const { return core_->backend().window_op(label_, WindowOp::Show); }
Result Window::unminimize() const { return core_->backend().window_op(label_, WindowOp::Unminimize); }
Result Window::set_focus() const { return core_->backend().window_op(label_, WindowOp::Focus); }
Result Window::eval(const std::string& script) const { return core_->backend().eval(label_, script); }

// --- PathResolver

PathResolver::PathResult PathResolver::app_data_dir() const {
  // An override wins even when it holds an error, which lets a test make the lookup fail.
  if (const auto& o = core_->path_overrides().app_data_dir) return *o;
  return platform::app_data_dir(core_->context().config.identity.identifier);
}

PathResolver::PathResult PathResolver::executable_path() const {
  if (const auto& o = core_->path_overrides().executable_path) return *o;
  return platform::executable_path();
}

PathResolver::PathResult PathResolver::resource_dir() const {
  if (const auto& o = core_->path_overrides().resource_dir) return *o;
  // Without its own override, the directory follows executable_path, so an override of the
  // executable path, or its error, carries through to here.
  auto exe = executable_path();
  if (!exe) return exe;
  // A bare name such as "app" has no parent path, and so yields no directory.
  if (!exe->has_parent_path()) {
    return std::unexpected(fmt::format("the executable path `{}` has no parent directory", exe->string()));
  }
  return exe->parent_path();
}

PathResolver::PathResult PathResolver::resolve_resource(const std::filesystem::path& relative) const {
  // A resource is a file inside the resource directory: absolute paths and
  // ".." components would leave it.
  if (relative.empty() || relative.has_root_path() || relative.has_root_name()) {
    return std::unexpected(fmt::format("the resource path `{}` is not a relative path", relative.string()));
  }
  // The check is made component by component: "a/../b" is refused even though it would stay
  // inside, while "a..b" is a single component and passes.
  for (const auto& part : relative) {
    if (part == "..") {
      return std::unexpected(
          fmt::format("the resource path `{}` leaves the resource directory", relative.string()));
    }
  }
  // A failure to find the resource directory is returned unchanged.
  auto dir = resource_dir();
  if (!dir) return dir;
  return *dir / relative;
}

// --- AppHandle

void* AppHandle::state_ptr(std::type_index type) const { return core_->state_ptr(type); }
void* AppHandle::try_state_ptr(std::type_index type) const { return core_->try_state_ptr(type); }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // Existence is checked only once; the Window holds just the label, so the window may be gone by
  // the time the Window is used.
  if (!core_->backend().has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::expected<Window, std::string> AppHandle::create_window(WindowConfig config) const {
  if (config.label.empty()) return std::unexpected(std::string("a window label must not be empty"));
  // This early check gives a specific message; the backend makes the final decision.
  if (core_->backend().has_window(config.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  // A fallback page that the window would refuse in its turn could never be
  // left either.
  if (!config.fallback_page.empty() &&
      !(config.page_rule && judge_page(*config.page_rule, config.fallback_page).kept)) {
    // A fallback page needs a page rule, so with no rule any non-empty fallback page is refused.
    return std::unexpected(fmt::format("the fallback page `{}` of window `{}` is not a page its rule keeps",
                                       config.fallback_page, config.label));
  }
  // The backend refuses a label taken in the meantime by another thread.
  if (auto r = core_->backend().create_window(config); !r) return std::unexpected(std::move(r.error()));
  // The label is moved out only after config has been handed to the backend.
  return Window(core_, std::move(config.label));
}

Result AppHandle::emit(std::string_view event, const Json& payload) const {
  // Names are checked here, before any backend is reached; emit_to applies the same check.
  if (!detail::valid_event_name(event)) {
    return std::unexpected(fmt::format(
        "invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed", event));
  }
  return core_->backend().emit_all(event, payload);
}

Result AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload,
                          std::function<void(bool heard)> heard) const {
  if (!detail::valid_event_name(event)) {
    return std::unexpected(fmt::format(
        "invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed", event));
  }
  // An empty callback is replaced with one that does nothing, so the backend can always call
  // heard.
  if (!heard) heard = [](bool) {};
  return core_->backend().emit_to(label, event, payload, std::move(heard));
}

UrlOpener& AppHandle::opener() const { return core_->backend().opener(); }
GlobalShortcut& AppHandle::global_shortcut() const { return core_->backend().global_shortcut(); }
const Context& AppHandle::context() const { return core_->context(); }

void AppHandle::run_on_main(std::function<void()> fn) const {
  auto& backend = core_->backend();
  // On the loop thread, fn finishes before this returns. From any other thread it is only queued,
  // so its effects cannot be relied on when this returns.
  if (backend.on_main_thread()) {
    fn();
  } else {
    backend.post(std::move(fn));
  }
}

void AppHandle::on_exit(std::function<void()> fn) const { core_->add_exit_action(std::move(fn)); }

// --- App

void App::run() { core_->run(); }

// --- Builder

Builder::Builder(std::shared_ptr<Backend> backend)
    : core_(std::make_shared<detail::Core>(std::move(backend))) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// States are keyed by type_index; state<T> casts back blindly, so it must name exactly the T given
// to manage.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  core_->manage(type, std::move(state));
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  core_->add_plugin(plugin);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->set_invoke_handler(std::move(handler));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->add_window_event_handler(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->set_setup_hook(std::move(hook));
  return *this;
}

Builder& Builder::paths(PathOverrides overrides) {
  core_->set_path_overrides(std::move(overrides));
  return *this;
}

std::expected<App, BuildError> Builder::build(Context context) {
  // Build errors pass through unchanged. The App shares this core, so handles taken from it reach
  // the same states, plugins and backend.
  if (auto r = core_->build(std::move(context)); !r) return std::unexpected(std::move(r.error()));
  return App(core_);
}

}  // namespace tarrow::shell
