/*
 * Implements the shell core that sits between a backend and the application. Build validates the
 * configured window labels, attaches the core to the backend and initialises it. Run hands the
 * backend a callback that creates the configured windows and runs the setup hook. Each page call
 * first passes an origin and window permission check. It then goes either to the application's
 * invoke handler or to one of the built-in shell commands, and is answered through a shared Answer
 * that lets only the first answer through and delivers it on the event loop. Listener records,
 * managed states and exit actions are each kept under their own mutex.
 */
#include "shell/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#endif

#include "common/fatal.hpp"
#include "common/print.hpp"
#include "common/strict_json.hpp"

namespace tarrow::shell {

std::string app_page_url(const Config& config, std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (config.use_dev_url) {
    std::string url = config.dev_url;
    if (!url.ends_with('/')) url += '/';
    return url + std::string(page);
  }
  return fmt::format("{}/{}", kLocalOrigin, page);
}

// No text at all means the web view could not stringify the arguments. Otherwise the text is
// parsed without exceptions, and a parse failure shows up as a discarded value that is turned into
// the refusal reason.
std::expected<Json, std::string> page_args_from_json(std::optional<std::string_view> text) {
  if (!text) return std::unexpected(std::string("they cannot be written as JSON"));
  Json args = Json::parse(text->begin(), text->end(), nullptr, false);
  // JSON.stringify writes a lone UTF-16 surrogate as an escape that no UTF-8
  // text can hold; a JSON reader refuses it.
  if (args.is_discarded()) return std::unexpected(std::string("they are not JSON that can be read as UTF-8"));
  return args;
}

// For example, command "x", key "url" and inner "bad" give "invalid args `url` for command `x`:
// bad".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

// A recorded argument error refuses any command that reads a key, and the reason names that key.
// Arguments that are not an object, such as null or an array, count as missing the key. The
// returned pointer points into `args` and is valid only while `args` lives.
std::expected<const Json*, std::string> required_arg(const Json& args,
                                                     const std::optional<std::string>& args_error,
                                                     std::string_view command, std::string_view key) {
  if (args_error) return std::unexpected(invalid_args(command, key, *args_error));
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(
        invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  return &args.at(std::string(key));
}

// Builds on required_arg and adds a type check. A non-string value is refused with strict_json's
// description of what was sent. On success, the string is returned as a copy.
std::expected<std::string, std::string> string_arg(const Json& args,
                                                   const std::optional<std::string>& args_error,
                                                   std::string_view command, std::string_view key) {
  auto value = required_arg(args, args_error, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args(
        command, key, fmt::format("invalid type: {}, expected a string", strict_json::describe(**value))));
  }
  return (*value)->get<std::string>();
}

}  // namespace tarrow::shell

namespace tarrow::shell::detail {

namespace {

// Where cxxabi is available, the name is demangled into a buffer allocated with malloc, which is
// freed here. If demangling fails, the compiler's raw type name is used instead.
std::string type_name(std::type_index type) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
  // On failure the buffer may be null, and free of null does nothing.
  std::free(demangled);
#endif
  return type.name();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// These six names route to run_shell_command; any other command name goes to the application's
// invoke handler.
constexpr std::string_view kShellCommands[] = {commands::kListen,     commands::kUnlisten,
                                               commands::kOpenUrl,    commands::kWindowTitle,
                                               commands::kWindowShow, commands::kAppVersion};

bool is_shell_command(std::string_view command) {
  return std::find(std::begin(kShellCommands), std::end(kShellCommands), command) != std::end(kShellCommands);
}

// Accepts an unsigned integer, a non-negative signed integer, or an integral double no larger than
// 2^53, the range in which a double holds every integer exactly. For example, 3.0 gives 3, while
// 3.5, -1 or "3" are refused.
std::expected<std::uint64_t, std::string> id_arg(const PageArgs& args, std::string_view command,
                                                 std::string_view key) {
  auto value = required_arg(args.json, args.error, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  const Json& v = **value;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // A page's numbers may come through as doubles; an integral one is an id.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= 0 && d <= 9007199254740992.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::unexpected(invalid_args(
      command, key, fmt::format("invalid type: {}, expected an unsigned integer", strict_json::describe(v))));
}

std::string not_allowed(std::string_view command, std::string_view label, std::string_view origin) {
  return fmt::format("Command {} not allowed for window `{}` at {}", command, label, origin);
}

}  // namespace

// For example, 1, 2, 3 with pre "beta.1" and build "7" gives "1.2.3-beta.1+7". An empty pre or
// build part adds nothing, including its separator.
std::string semver_text(const SemVer& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

// Empty names are refused. Only ASCII letters, digits and the four listed marks are allowed, so
// "app:ready" passes but "a b" or "é" fail.
bool valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// One page call's answer: the first of resolve/reject wins, later ones are
// dropped, and an answer given off the event loop is carried to it.
struct Core::Answer {
  // A weak reference, so a pending answer does not keep the backend alive. Once the backend is
  // gone, the answer runs on the thread that gives it.
  std::weak_ptr<Backend> backend;
  std::function<void(Json)> resolve_fn;
  std::function<void(Json)> reject_fn;
  // exchange makes the first give win, even when resolve and reject race on different threads.
  std::atomic<bool> answered{false};

  void give(bool ok, Json value) {
    if (answered.exchange(true)) return;
    // Both callbacks are taken out and cleared, so whatever they captured is released after the
    // first answer.
    auto target = ok ? std::move(resolve_fn) : std::move(reject_fn);
    resolve_fn = nullptr;
    reject_fn = nullptr;
    if (!target) return;
    const auto b = backend.lock();
    // On the loop thread, or with no backend left, the callback runs at once; from any other
    // thread it is posted to the event loop.
    if (!b || b->on_main_thread()) {
      target(std::move(value));
    } else {
      b->post([target = std::move(target), value = std::move(value)]() mutable { target(std::move(value)); });
    }
  }
  void resolve(Json value) { give(true, std::move(value)); }
  void reject(Json value) { give(false, std::move(value)); }
};

Core::Core(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

void Core::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  // The first registration of a type stays; a state is never replaced.
  states_.try_emplace(type, std::move(state));
}

void Core::add_plugin(const Plugin& plugin) {
  if (plugin.kind == Plugin::Kind::Opener && plugin.open_links_script) opener_link_script_ = true;
}

// The checks run in order: AlreadyBuilt, then NoBackend, then the window labels. built_ is set
// before init, so a failed backend init still makes a second build fail with AlreadyBuilt. A
// Config failure leaves built_ false.
std::expected<void, BuildError> Core::build(Context context) {
  const auto fail = [](std::string_view kind, std::string message) {
    // The debug text escapes the message, so a message "a\nb" appears as "a\\nb" inside it.
    std::string debug = fmt::format("BuildError {{ kind: {}, message: {} }}", kind, debug_quote(message));
    return std::unexpected(BuildError{std::move(message), std::move(debug)});
  };
  if (built_) return fail("AlreadyBuilt", "the application was already built from this builder");
  if (!backend_) return fail("NoBackend", "no backend was given to the builder");
  std::vector<std::string_view> labels;
  for (const auto& window : context.config.windows) {
    if (window.label.empty()) return fail("Config", "a configured window has an empty label");
    if (std::find(labels.begin(), labels.end(), window.label) != labels.end()) {
      return fail("Config", fmt::format("a window with label `{}` is configured twice", window.label));
    }
    labels.push_back(window.label);
  }
  context_ = std::move(context);
  built_ = true;
  // Attached before init, as the backend contract requires.
  backend_->attach(*this);
  if (auto r = backend_->init(); !r) return fail("BackendInit", std::move(r.error()));
  return {};
}

void Core::run() {
  // shared_from_this needs the core to be owned by a shared_ptr. The captured pointer keeps the
  // core alive for as long as the backend holds the callback.
  auto self = shared_from_this();
  backend_->run([self] { self->on_ready(); });
}

void Core::on_ready() {
  // A second call does nothing. A window that fails to be created is only logged, and the
  // remaining windows and the setup hook still run.
  if (ready_ran_.exchange(true)) return;
  for (const auto& window : context_.config.windows) {
    if (!window.create) continue;
    if (auto r = backend_->create_window(window); !r) {
      err_line("Failed to create window `{}`: {}", window.label, r.error());
    }
  }
  if (setup_hook_) {
    if (auto r = setup_hook_(handle()); !r) err_line("Setup step failed: {}", r.error());
  }
}

void* Core::try_state_ptr(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  const auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

// Unlike try_state_ptr, which returns null for an unregistered type, this throws FatalError naming
// the type.
void* Core::state_ptr(std::type_index type) const {
  if (void* p = try_state_ptr(type)) return p;
  throw FatalError(
      fmt::format("state `{}` was asked for but never registered with the builder", type_name(type)));
}

void Core::invoke(InvokeRequest request) {
  // The answer is shared by both callbacks handed to the application, so whichever of them fires
  // first decides the result.
  auto answer = std::make_shared<Answer>();
  answer->backend = backend_;
  answer->resolve_fn = std::move(request.resolve);
  answer->reject_fn = std::move(request.reject);

  // Only the application's own pages in the granted windows may call anything.
  if (!contains(context_.permissions.page_origins, request.origin) ||
      !contains(context_.permissions.windows, request.window_label)) {
    answer->reject(Json(not_allowed(request.command, request.window_label, request.origin)));
    return;
  }
  // Arguments that cannot be read refuse only a command that reads one, so
  // the name is matched first.
  PageArgs args;
  // A null value is not moved in, so args.json keeps PageArgs' own default. Both null and a
  // missing value therefore count as no arguments.
  if (!request.args) {
    args.error = std::move(request.args.error());
  } else if (!request.args->is_null()) {
    args.json = std::move(*request.args);
  }

  if (!is_shell_command(request.command)) {
    Invoke call{request.command,
                std::move(args.json),
                std::move(args.error),
                request.window_label,
                request.origin,
                handle(),
                [answer](Json v) { answer->resolve(std::move(v)); },
                [answer](Json v) { answer->reject(std::move(v)); }};
    // With no handler installed, or a handler that returns false, the call is refused as "Command
    // … not found". A handler that returns true must answer through the call's callbacks.
    const bool handled = invoke_handler_ && invoke_handler_(call);
    if (!handled) answer->reject(Json(fmt::format("Command {} not found", request.command)));
    return;
  }

  // Shell commands also need their own grant, while application commands need only the origin and
  // window check.
  if (!contains(context_.permissions.shell_commands, request.command)) {
    answer->reject(Json(not_allowed(request.command, request.window_label, request.origin)));
    return;
  }
  run_shell_command(request.command, args, request.window_label, answer);
}

void Core::run_shell_command(const std::string& command, const PageArgs& args, const std::string& label,
                             const std::shared_ptr<Answer>& answer) {
  if (command == commands::kListen) {
    auto event = string_arg(args.json, args.error, command, "event");
    if (!event) return answer->reject(Json(event.error()));
    if (!valid_event_name(*event)) {
      return answer->reject(Json(invalid_args(
          command, "event",
          fmt::format("invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed",
                      *event))));
    }
    std::uint64_t id = 0;
    {
      std::lock_guard lock(listeners_mutex_);
      // Ids come from a counter that is read and incremented under the same lock as the map, so
      // two concurrent listen calls get different ids.
      id = next_listener_id_++;
      listeners_.emplace(id, Listener{label, *event});
    }
    return answer->resolve(Json(id));
  }
  if (command == commands::kUnlisten) {
    auto event = string_arg(args.json, args.error, command, "event");
    if (!event) return answer->reject(Json(event.error()));
    auto id = id_arg(args, command, "id");
    if (!id) return answer->reject(Json(id.error()));
    {
      // A page removes only its own listeners; an unknown id is already gone.
      std::lock_guard lock(listeners_mutex_);
      const auto it = listeners_.find(*id);
      if (it != listeners_.end() && it->second.label == label && it->second.event == *event)
        listeners_.erase(it);
    }
    // The call resolves with null even when nothing was removed.
    return answer->resolve(Json(nullptr));
  }
  if (command == commands::kOpenUrl) {
    auto url = string_arg(args.json, args.error, command, "url");
    if (!url) return answer->reject(Json(url.error()));
    const auto& prefixes = context_.permissions.open_url_prefixes;
    // Plain prefix matching on the URL text. An empty prefix list refuses every URL.
    const bool in_scope = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const std::string& prefix) { return url->starts_with(prefix); });
    if (!in_scope) {
      return answer->reject(Json(fmt::format("Command {} not allowed for URL `{}`", command, *url)));
    }
    if (auto r = backend_->opener().open_url(*url); !r) return answer->reject(Json(r.error()));
    return answer->resolve(Json(nullptr));
  }
  if (command == commands::kWindowTitle) {
    // The caller's own label is used, so a page reads only its own window's title; the show branch
    // below likewise acts only on the caller's window.
    auto title = backend_->window_title(label);
    if (!title) return answer->reject(Json(fmt::format("window `{}` not found", label)));
    return answer->resolve(Json(*title));
  }
  if (command == commands::kWindowShow) {
    if (auto r = backend_->window_op(label, WindowOp::Show); !r) return answer->reject(Json(r.error()));
    return answer->resolve(Json(nullptr));
  }
  if (command == commands::kAppVersion) {
    return answer->resolve(Json(semver_text(context_.package.version)));
  }
  // Reached only by a name in kShellCommands that has no branch above.
  answer->reject(Json(fmt::format("Command {} not found", command)));
}

void Core::window_event(const std::string& label, WindowEvent& event) {
  const Window window(shared_from_this(), label);
  // The handlers run in registration order and may change the event. Listener records are dropped
  // only after every handler has run.
  for (const auto& handler : window_handlers_) handler(window, event);
  if (event.kind == WindowEventKind::Destroyed) {
    // The window's pages are gone, and their listeners with them.
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const auto& entry) { return entry.second.label == label; });
  }
}

void Core::add_exit_action(std::function<void()> fn) {
  {
    std::lock_guard lock(exit_mutex_);
    // Once the loop has ended, the action runs at once on the caller's thread, outside the lock.
    if (!loop_ended_) {
      exit_actions_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Core::on_loop_end() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(exit_mutex_);
    if (loop_ended_) return;
    loop_ended_ = true;
    // The actions run after the lock is released, so an action that calls add_exit_action runs the
    // new action immediately instead of deadlocking.
    actions.swap(exit_actions_);
  }
  for (auto& action : actions) action();
  // Another client may take the key combination from here on.
  (void)backend_->global_shortcut().unregister_all();
}

std::optional<ServedFile> Core::serve(std::string_view path) {
  // The query and fragment are dropped, and "", "/" and "index.html" all map to "/index.html". For
  // example, "/assets/app.js?v=2" becomes "/assets/app.js", and "style.css" becomes "/style.css".
  path = path.substr(0, path.find_first_of("?#"));
  std::string key;
  if (path.empty() || path == "/" || path == "index.html") {
    key = "/index.html";
  } else if (path.front() != '/') {
    key = "/" + std::string(path);
  } else {
    key = std::string(path);
  }
  auto bytes = context_.pages.get(key);
  if (!bytes) return std::nullopt;
  // The content type is looked up from the normalised key, not from the requested path.
  return ServedFile{std::move(*bytes), PageStore::content_type(key)};
}

}  // namespace tarrow::shell::detail
