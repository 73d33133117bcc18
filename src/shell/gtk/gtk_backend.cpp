#include "shell/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>

#include "common/print.hpp"
#include "platform/process_list.hpp"
#include "platform/signals.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/view.hpp"
#include "shell/gtk/x11_shortcut.hpp"
#include "shell/system_backend.hpp"

namespace tarrow::shell {

std::shared_ptr<Backend> make_system_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace tarrow::shell

namespace tarrow::shell::gtk {

class SystemOpener final : public UrlOpener {
 public:
  explicit SystemOpener(GtkBackend& backend) : backend_(backend) {}
  Result open_url(const std::string& url) override {
    return backend_.on_loop([&]() -> Result {
      GError* error = nullptr;
      if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
      std::string message = error != nullptr ? error->message : "no application opens " + url;
      g_clear_error(&error);
      return std::unexpected(std::move(message));
    });
  }

 private:
  GtkBackend& backend_;
};

std::string origin_of(const char* uri) {
  if (uri == nullptr) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "null";
  std::string origin = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    std::string s(scheme), h(host);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    origin = s + "://" + h;
    const int port = g_uri_get_port(parsed);
    const bool default_port = (s == "http" && port == 80) || (s == "https" && port == 443);
    if (port > 0 && !default_port) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

gboolean Signals::end_signal(gpointer data) {
  guarded([&] {
    auto& backend = *static_cast<GtkBackend*>(data);
    // A second request to end, while the process waits for the web engine,
    // ends that wait at once.
    if (backend.loop_over_) {
      backend.end_now_ = true;
    } else {
      backend.end_all_windows();
    }
  });
  return G_SOURCE_CONTINUE;
}

gboolean Signals::end_held(gpointer data) {
  end_signal(data);
  return G_SOURCE_REMOVE;
}

gboolean Signals::run_posted(gpointer data) {
  guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void Signals::free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() { drop_web_engine(); }

void GtkBackend::attach(BackendHost& host) {
  host_ = &host;
  opener_ = std::make_unique<SystemOpener>(*this);
  shortcuts_ = std::make_unique<X11GlobalShortcut>(*this);
}

Result GtkBackend::init() {
  main_thread_ = std::this_thread::get_id();
  const auto& context = host_->context();
  if (!context.config.identity.product_name.empty())
    g_set_prgname(context.config.identity.product_name.c_str());
  // The hotkey is an X key grab: on a Wayland session with Xwayland beside it,
  // take the X display. When no X server answers there, GDK goes on to the
  // other backends (Wayland) as before.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("failed to initialize GTK: cannot open display"));
  }

  init_web_engine();

  if (context.window_icon.size() == 32 * 32 * 4) {
    GBytes* pixels = g_bytes_new(context.window_icon.data(), context.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  shortcuts_->install();
  // A desktop session ends the application with a signal: it ends the way
  // closing the last window does, on the loop.
  g_unix_signal_add(SIGTERM, &Signals::end_signal, this);
  g_unix_signal_add(SIGINT, &Signals::end_signal, this);
  // One that came during start-up ends the application once the loop runs,
  // after its windows and setup step (queued ahead of it).
  if (platform::end_signal_held()) g_idle_add(&Signals::end_held, this);
  return {};
}

void GtkBackend::run(std::function<void()> on_ready) {
  // Ahead of anything other threads queued before the loop started.
  g_idle_add_full(G_PRIORITY_HIGH, &Signals::run_posted, new std::function<void()>(std::move(on_ready)),
                  &Signals::free_posted);
  gtk_main();
  // The last window is gone: the application quits. What holds the bridge
  // port and the key grab lets go at once; then the web engine writes what
  // its processes hold. Threads that still run end with the process.
  loop_over_ = true;
  host_->on_loop_end();
  release_web_engine();
  std::fflush(nullptr);
  _exit(0);
}

void GtkBackend::end_all_windows() {
  std::vector<GtkWidget*> windows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, view] : views_) windows.push_back(view->window);
  }
  if (windows.empty()) {
    gtk_main_quit();
    return;
  }
  // Each one goes as if closed for good; the last one ends the loop.
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkBackend::run_here_or_post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

void GtkBackend::post(std::function<void()> fn) {
  // Always queued, never run on the caller's thread (g_main_context_invoke
  // would run it right there when the loop is idle and unowned).
  g_idle_add_full(G_PRIORITY_DEFAULT, &Signals::run_posted, new std::function<void()>(std::move(fn)),
                  &Signals::free_posted);
}

Result GtkBackend::eval(std::string_view label, const std::string& script) {
  if (!has_window(label)) return std::unexpected(fmt::format("window `{}` not found", label));
  auto run = [this, label = std::string(label), script] {
    if (View* view = find(label)) {
      webkit_web_view_evaluate_javascript(view->web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  };
  run_here_or_post(std::move(run));
  return {};
}

Result GtkBackend::emit_all(std::string_view event, const Json& payload) {
  const std::string script = fmt::format("window.__TARROW__&&window.__TARROW__.__emit({},{})",
                                         dump(Json(std::string(event))), dump(payload));
  auto run = [this, script] {
    std::lock_guard lock(mutex_);
    for (const auto& [label, view] : views_) {
      // Only the application's own pages hear its events.
      const auto& origins = host_->context().permissions.page_origins;
      const std::string origin = origin_of(webkit_web_view_get_uri(view->web));
      if (!view->app_page || std::find(origins.begin(), origins.end(), origin) == origins.end()) continue;
      webkit_web_view_evaluate_javascript(view->web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  };
  run_here_or_post(std::move(run));
  return {};
}

namespace {

// A page script's answer: how many listeners heard an event.
void heard_by(GObject* web, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(bool)>> heard(static_cast<std::function<void(bool)>*>(data));
  guarded([&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), result, &error);
    const bool any = value != nullptr && jsc_value_is_number(value) && jsc_value_to_double(value) > 0;
    if (value != nullptr) g_object_unref(value);
    g_clear_error(&error);
    (*heard)(any);
  });
}

}  // namespace

Result GtkBackend::emit_to(std::string_view label, std::string_view event, const Json& payload,
                           std::function<void(bool heard)> heard) {
  const std::string script = fmt::format("window.__TARROW__?window.__TARROW__.__emit({},{}):0",
                                         dump(Json(std::string(event))), dump(payload));
  auto run = [this, label = std::string(label), script, heard = std::move(heard)]() mutable {
    View* view = find(label);
    const auto& origins = host_->context().permissions.page_origins;
    // Only the application's own pages hear its events.
    if (view == nullptr || !view->app_page ||
        std::find(origins.begin(), origins.end(), origin_of(webkit_web_view_get_uri(view->web))) == origins.end()) {
      heard(false);
      return;
    }
    webkit_web_view_evaluate_javascript(view->web, script.c_str(), -1, nullptr, nullptr, nullptr, &heard_by,
                                        new std::function<void(bool)>(std::move(heard)));
  };
  run_here_or_post(std::move(run));
  return {};
}

UrlOpener& GtkBackend::opener() { return *opener_; }
GlobalShortcut& GtkBackend::global_shortcut() { return *shortcuts_; }

}  // namespace tarrow::shell::gtk