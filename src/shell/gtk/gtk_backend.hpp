// The GTK 3 + WebKitGTK 4.1 backend: real windows with one web view each, the
// page files served from the "tarrow" scheme, page calls over a script message
// handler, events and scripts evaluated in the pages, and X11 key grabs for
// the global shortcut.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/backend.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace tarrow::shell::gtk {

struct View;
class SystemOpener;
class X11GlobalShortcut;

class GtkBackend final : public Backend {
 public:
  // How long the end of the process waits for the web engine's processes.
  static constexpr std::chrono::seconds kEngineEndTimeout{10};

  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  void attach(BackendHost& host) override;
  Result init() override;
  [[noreturn]] void run(std::function<void()> on_ready) override;
  [[nodiscard]] bool on_main_thread() const override;
  void post(std::function<void()> fn) override;

  Result create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  Result window_op(std::string_view label, WindowOp op) override;
  Result eval(std::string_view label, const std::string& script) override;
  std::optional<std::string> window_title(std::string_view label) override;
  Result emit_all(std::string_view event, const Json& payload) override;
  Result emit_to(std::string_view label, std::string_view event, const Json& payload,
                 std::function<void(bool heard)> heard) override;

  UrlOpener& opener() override;
  GlobalShortcut& global_shortcut() override;

  // Runs `fn` on the event loop and waits for its result (at once when
  // already there).
  template <class F>
  auto on_loop(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    post([&fn, done] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    return result.get();
  }

  [[nodiscard]] BackendHost& host() const { return *host_; }

 private:
  friend struct Signals;  // the GTK and WebKit signal handlers (view.hpp)
  Result create_window_on_loop(const WindowConfig& config);
  void init_web_engine();
  // Runs `fn` at once on the event loop, or queues it there from elsewhere.
  void run_here_or_post(std::function<void()> fn);  // the contexts, their data manager and the app scheme
  // The context of windows with plain-http origins; with a rule: the one
  // whose web processes run the navigation guard's web-process part with it.
  WebKitWebContext* plain_http_context(const PageRule* rule);
  void load_with_plain_http_origins(const std::string& label, View* view,
                                    const std::vector<std::string>& origins, const std::string& url);
  View* find(std::string_view label);  // event loop only: records die there
  void end_all_windows();              // on a signal to end: every window goes, then the loop
  void release_web_engine();           // after the loop: the engine's processes write and end
  void drop_web_engine();              // the contexts and their data manager
  void forget(View& view);

  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  // Windows whose pages may reach given plain-http origins get a context of
  // their own, so that the application's pages keep the usual rules.
  WebKitWebContext* plain_http_context_ = nullptr;
  // One per rule: a web process is handed its rule when it starts.
  std::map<std::string, WebKitWebContext*, std::less<>> guarded_contexts_;
  WebKitWebsiteDataManager* data_ = nullptr;  // shared by both contexts
  std::string filter_dir_;                    // compiled content rules
  std::uint64_t next_serial_ = 0;
  std::string token_;       // proves a call came from the top page's own client
  bool loop_over_ = false;  // event loop only: the loop has ended
  bool end_now_ = false;    // event loop only: a second signal ends the wait

  // Records are created and destroyed on the event loop; the mutex guards the
  // map itself, so that other threads can ask for labels and titles.
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;

  std::unique_ptr<SystemOpener> opener_;
  std::unique_ptr<X11GlobalShortcut> shortcuts_;
};

}  // namespace tarrow::shell::gtk
