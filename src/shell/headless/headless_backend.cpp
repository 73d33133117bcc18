/*
 * An in-process backend that shows nothing: it keeps a record per window and lists of emitted
 * events, opened URLs and shortcut bindings, answers each call from that state, and lets fail_*
 * and hold_shortcut make chosen calls fail with a given message. Work handed to post() waits in a
 * queue until drain() runs it, which call_host also does while it waits for the host's answer. The
 * backend's state is read and written under mutex_, and calls into the host, hooks and handlers
 * are made with it released.
 */
#include "shell/headless/headless_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tarrow::shell {

namespace {

// How long invoke() waits for a call that is answered from elsewhere.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

std::string not_found(std::string_view label) { return fmt::format("window `{}` not found", label); }

// Remote windows keep their URL as given; an app window's URL is built by app_page_url from the
// app's config.
std::string page_url(const Config& app_config, const WindowConfig& config) {
  return config.remote ? config.url : app_page_url(app_config, config.url);
}

}  // namespace

// Records each URL it is asked to open, unless fail_open_ is set: then it records nothing and
// returns that message.
class HeadlessBackend::Opener final : public UrlOpener {
 public:
  explicit Opener(HeadlessBackend& backend) : backend_(backend) {}
  Result open_url(const std::string& url) override {
    std::lock_guard lock(backend_.mutex_);
    if (backend_.fail_open_) return std::unexpected(*backend_.fail_open_);
    backend_.opened_urls_.push_back(url);
    return {};
  }

 private:
  HeadlessBackend& backend_;
};

class HeadlessBackend::Shortcuts final : public GlobalShortcut {
 public:
  explicit Shortcuts(HeadlessBackend& backend) : backend_(backend) {}
  // With fail_unregister_ set, the bindings stay as they are and its message is returned.
  Result unregister_all() override {
    std::lock_guard lock(backend_.mutex_);
    if (backend_.fail_unregister_) return std::unexpected(*backend_.fail_unregister_);
    backend_.shortcuts_.clear();
    return {};
  }
  // Combinations put in held_ by hold_shortcut fail with their stored message before anything else
  // is checked.
  Result register_shortcut(const ShortcutKeys& keys, Handler handler) override {
    std::lock_guard lock(backend_.mutex_);
    for (const auto& [held, message] : backend_.held_) {
      if (held == keys) return std::unexpected(message);
    }
    // Registering a combination again rebinds it; it is still held once.
    for (auto& record : backend_.shortcuts_) {
      if (record.keys == keys) {
        record.handler = std::move(handler);
        return {};
      }
    }
    backend_.shortcuts_.push_back(ShortcutRecord{keys, std::move(handler)});
    return {};
  }

 private:
  HeadlessBackend& backend_;
};

// main_thread_ is the constructing thread until run() records the thread that calls it.
HeadlessBackend::HeadlessBackend()
    : main_thread_(std::this_thread::get_id()),
      opener_(std::make_unique<Opener>(*this)),
      shortcuts_facility_(std::make_unique<Shortcuts>(*this)) {}

HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::attach(BackendHost& host) {
  std::lock_guard lock(mutex_);
  host_ = &host;
}

Result HeadlessBackend::init() {
  std::lock_guard lock(mutex_);
  if (fail_init_) return std::unexpected(*fail_init_);
  return {};
}

// Returns at once: it records the calling thread as the main one and calls on_ready, if any, a
// single time.
void HeadlessBackend::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  if (on_ready) on_ready();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Only queues fn; nothing runs it until drain() is called, directly or from call_host, whose wait
// the notification wakes.
void HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  queue_changed_.notify_all();
}

// Runs queued functions one at a time with the lock released during each, so one may post more and
// those run in this same drain; empty functions are popped and counted but not called, so a queue
// of two whose first entry posts one more gives 3.
std::size_t HeadlessBackend::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    if (fn) fn();
    ++ran;
  }
  return ran;
}

Result HeadlessBackend::create_window(const WindowConfig& config) {
  // A remote window with a navigation hook starts with an empty URL; the hook is asked about
  // config.url after the record exists, with the lock released, and only its approval sets the
  // URL.
  const bool hooked_first_load = config.remote && static_cast<bool>(config.navigation_hook);
  {
    std::lock_guard lock(mutex_);
    if (fail_create_) return std::unexpected(*fail_create_);
    if (windows_.contains(config.label)) {
      return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
    }
    WindowRecord record;
    record.config = config;
    record.visible = config.visible;
    // A window shown with focus takes it from every other window, so at most one is focused.
    record.focused = config.visible && config.focus;
    record.title = config.title;
    if (!hooked_first_load)
      record.url = page_url(host_ != nullptr ? host_->context().config : Config{}, config);
    if (record.focused) {
      for (auto& [label, other] : windows_) other.focused = false;
    }
    windows_.emplace(config.label, std::move(record));
    order_.push_back(config.label);
  }
  if (hooked_first_load && config.navigation_hook(config.url)) {
    std::lock_guard lock(mutex_);
    // Looked up again: the window may have been closed while the hook ran.
    if (auto it = windows_.find(config.label); it != windows_.end()) it->second.url = config.url;
  }
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// Hide also drops focus while Show does not give it; Focus takes focus from every other window
// even when this one is hidden; each op is appended to the window's ops by name.
Result HeadlessBackend::window_op(std::string_view label, WindowOp op) {
  std::lock_guard lock(mutex_);
  if (fail_ops_) return std::unexpected(*fail_ops_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(not_found(label));
  WindowRecord& w = it->second;
  switch (op) {
    case WindowOp::Hide:
      w.visible = false;
      w.focused = false;
      w.ops.emplace_back("hide");
      break;
    case WindowOp::Show:
      w.visible = true;
      w.ops.emplace_back("show");
      break;
    case WindowOp::Unminimize:
      w.minimized = false;
      w.ops.emplace_back("unminimize");
      break;
    case WindowOp::Focus:
      for (auto& [other_label, other] : windows_) other.focused = false;
      w.focused = true;
      w.ops.emplace_back("focus");
      break;
  }
  return {};
}

// Nothing runs the script; it is appended to the window's ops as eval: followed by the script
// text.
Result HeadlessBackend::eval(std::string_view label, const std::string& script) {
  std::lock_guard lock(mutex_);
  if (fail_ops_) return std::unexpected(*fail_ops_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(not_found(label));
  it->second.ops.push_back("eval:" + script);
  return {};
}

std::optional<std::string> HeadlessBackend::window_title(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.title;
}

// The event goes to every window's received list and once to events_, even when there are no
// windows.
Result HeadlessBackend::emit_all(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  EmittedEvent emitted{std::string(event), payload};
  for (auto& [label, w] : windows_) w.received.push_back(emitted);
  events_.push_back(std::move(emitted));
  return {};
}

// heard is not called here but posted, so it runs at the next drain with whether the window
// existed; the call succeeds for an unknown label too.
Result HeadlessBackend::emit_to(std::string_view label, std::string_view event, const Json& payload,
                                std::function<void(bool heard)> heard) {
  bool exists = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    exists = it != windows_.end();
    if (exists) it->second.received.push_back(EmittedEvent{std::string(event), payload});
  }
  post([heard = std::move(heard), exists] { heard(exists); });
  return {};
}

UrlOpener& HeadlessBackend::opener() { return *opener_; }
GlobalShortcut& HeadlessBackend::global_shortcut() { return *shortcuts_facility_; }

std::expected<Json, Json> HeadlessBackend::invoke(const std::string& label, const std::string& command,
                                                  Json args, const std::string& origin) {
  return call_host(label, command, std::move(args), origin);
}

// A parse failure from page_args_from_json is passed on to the host as the error arm of args, not
// returned from here.
std::expected<Json, Json> HeadlessBackend::invoke_as_written(const std::string& label,
                                                             const std::string& command,
                                                             std::optional<std::string> args_json,
                                                             const std::string& origin) {
  return call_host(label, command, page_args_from_json(args_json), origin);
}

// Hands the request to the host, then pumps the posted queue on this thread until one of the two
// reply callbacks fires or kAnswerTimeout, ten seconds in all, passes.
std::expected<Json, Json> HeadlessBackend::call_host(const std::string& label, const std::string& command,
                                                     std::expected<Json, std::string> args,
                                                     const std::string& origin) {
  BackendHost* host = nullptr;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  if (host == nullptr) return std::unexpected(Json("the headless backend is not attached to a shell"));

  // Shared with the callbacks, so a reply that comes after the timeout still writes into live
  // memory; only the first reply is kept.
  struct Outcome {
    std::mutex mutex;
    std::optional<std::expected<Json, Json>> value;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto answer = [this, outcome](bool ok, Json v) {
    {
      std::lock_guard lock(outcome->mutex);
      if (!outcome->value) {
        outcome->value = ok ? std::expected<Json, Json>(std::move(v)) : std::unexpected(std::move(v));
      }
    }
    // Take the queue's lock so that a waiting invoke() cannot miss the wake-up.
    {
      std::lock_guard lock(mutex_);
    }
    queue_changed_.notify_all();
  };
  InvokeRequest request{label,
                        origin,
                        command,
                        std::move(args),
                        [answer](Json v) { answer(true, std::move(v)); },
                        [answer](Json v) { answer(false, std::move(v)); }};
  host->invoke(std::move(request));

  const auto answered = [&] {
    std::lock_guard lock(outcome->mutex);
    return outcome->value.has_value();
  };
  // The deadline is fixed once, so repeated wake-ups share one ten-second budget instead of each
  // getting a new one.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    drain();
    if (answered()) break;
    std::unique_lock lock(mutex_);
    const bool woke =
        queue_changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || answered(); });
    // woke is false only when the deadline passed with the queue empty and no answer, giving e.g.
    // "the call of foo was not answered within 10 s".
    if (!woke) {
      return std::unexpected(Json(fmt::format("the call of {} was not answered within {} s", command,
                                              std::chrono::seconds(kAnswerTimeout).count())));
    }
  }
  std::lock_guard lock(outcome->mutex);
  return std::move(*outcome->value);
}

// Returns false for an unknown window; with no hook every URL is allowed, and the window's URL
// changes only when the hook, run with the lock released, allows it.
bool HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  NavigationHook hook;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    hook = it->second.config.navigation_hook;
  }
  const bool allowed = !hook || hook(url);
  if (allowed) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
  }
  return allowed;
}

// The host may veto through CloseRequested; otherwise the record goes, the host hears Destroyed,
// and removing the last window marks the loop ended and calls on_loop_end. Without a host nothing
// can veto and no events are sent.
void HeadlessBackend::request_close(const std::string& label) {
  BackendHost* host = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return;
    host = host_;
  }
  WindowEvent close;
  close.kind = WindowEventKind::CloseRequested;
  if (host != nullptr) host->window_event(label, close);
  if (close.close_prevented) return;

  bool removed = false;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    removed = windows_.erase(label) > 0;
    // order_ loses the label too, so created_order lists only windows still open.
    std::erase(order_, label);
    last = removed && windows_.empty();
    if (last) loop_ended_ = true;
  }
  if (removed && host != nullptr) {
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    host->window_event(label, destroyed);
    if (last) host->on_loop_end();
  }
}

std::optional<ServedFile> HeadlessBackend::request_page(std::string_view path) {
  BackendHost* host = nullptr;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  if (host == nullptr) return std::nullopt;
  // nullopt when no host is attached; otherwise whatever the host's serve returns.
  return host->serve(path);
}

BackendHost* HeadlessBackend::host() {
  std::lock_guard lock(mutex_);
  return host_;
}

bool HeadlessBackend::loop_ended() {
  std::lock_guard lock(mutex_);
  return loop_ended_;
}

// Fires the most recently added binding, and rebinding a combination keeps its place; the record
// is copied under the lock and its handler called after, and false means no binding or no host.
bool HeadlessBackend::press_shortcut(ShortcutState state) {
  BackendHost* host = nullptr;
  ShortcutRecord record;
  {
    std::lock_guard lock(mutex_);
    if (shortcuts_.empty() || host_ == nullptr) return false;
    host = host_;
    record = shortcuts_.back();
  }
  if (record.handler) record.handler(host->handle(), record.keys, state);
  return true;
}

std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<EmittedEvent> HeadlessBackend::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessBackend::opened_urls() {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<ShortcutRecord> HeadlessBackend::shortcuts() {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

std::vector<std::string> HeadlessBackend::created_order() {
  std::lock_guard lock(mutex_);
  return order_;
}

// Each fail_* switch holds for later calls until it is set again; passing nullopt clears it.
void HeadlessBackend::fail_init(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_init_ = std::move(message);
}

void HeadlessBackend::fail_create_window(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_create_ = std::move(message);
}

void HeadlessBackend::fail_window_ops(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_ops_ = std::move(message);
}

void HeadlessBackend::fail_open_url(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_open_ = std::move(message);
}

void HeadlessBackend::hold_shortcut(ShortcutKeys keys, std::string message) {
  std::lock_guard lock(mutex_);
  held_.emplace_back(keys, std::move(message));
}

void HeadlessBackend::fail_unregister(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_unregister_ = std::move(message);
}

}  // namespace tarrow::shell
