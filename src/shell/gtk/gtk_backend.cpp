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
#include <filesystem>
#include <functional>

#include "common/print.hpp"
#include "platform/process_list.hpp"
#include "platform/signals.hpp"
#include "shell/gtk/client_script.hpp"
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

namespace {

GdkRGBA gdk_rgba(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

void set_window_background(GtkWidget* window, const Rgba& c) {
  const std::string css =
      fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", c.r, c.g, c.b, c.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

gboolean Signals::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  bool keep = false;
  guarded([&] {
    auto& view = *static_cast<View*>(data);
    WindowEvent event{WindowEventKind::CloseRequested};
    view.backend->host().window_event(view.label, event);
    keep = event.close_prevented;
  });
  return keep ? TRUE : FALSE;
}

gboolean Signals::focus_in(GtkWidget*, GdkEventFocus*, gpointer data) { return focus(data, true); }
gboolean Signals::focus_out(GtkWidget*, GdkEventFocus*, gpointer data) { return focus(data, false); }
gboolean Signals::focus(gpointer data, bool in) {
  guarded([&] {
    auto& view = *static_cast<View*>(data);
    WindowEvent event{in ? WindowEventKind::Focused : WindowEventKind::Unfocused};
    view.backend->host().window_event(view.label, event);
  });
  return FALSE;
}

void Signals::destroy(GtkWidget*, gpointer data) {
  guarded([&] {
    auto& view = *static_cast<View*>(data);
    GtkBackend& backend = *view.backend;
    const std::string label = view.label;
    backend.forget(view);  // `view` is gone from here on
    WindowEvent event{WindowEventKind::Destroyed};
    backend.host().window_event(label, event);
    std::lock_guard lock(backend.mutex_);
    if (backend.views_.empty()) gtk_main_quit();
  });
}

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

View* GtkBackend::find(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

void GtkBackend::forget(View& view) {
  g_signal_handlers_disconnect_by_data(view.window, &view);
  g_signal_handlers_disconnect_by_data(view.web, &view);
  g_signal_handlers_disconnect_by_data(view.content, &view);
  std::unique_ptr<View> record;
  std::lock_guard lock(mutex_);
  const auto it = views_.find(view.label);
  if (it != views_.end() && it->second.get() == &view) {
    record = std::move(it->second);
    views_.erase(it);
  }
}

Result GtkBackend::create_window(const WindowConfig& config) {
  return on_loop([&] { return create_window_on_loop(config); });
}

Result GtkBackend::create_window_on_loop(const WindowConfig& config) {
  if (context_ == nullptr) return std::unexpected(std::string("the shell's web context is not initialised"));
  if (find(config.label) != nullptr) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  // A window whose plain-http exception cannot be kept in place would load
  // its pages without it: such a window is not made.
  const bool guarded = config.page_rule.has_value();
  const bool plain_http = guarded || !config.plain_http_origins.empty();
  if (plain_http) {
    std::error_code error;
    std::filesystem::create_directories(filter_dir_, error);
    if (!error && !std::filesystem::is_directory(filter_dir_, error)) error = std::make_error_code(std::errc::not_a_directory);
    if (error) return std::unexpected(fmt::format("cannot keep the window's content rules in {}: {}", filter_dir_, error.message()));
  }
  auto view = std::make_unique<View>();
  view->backend = this;
  view->label = config.label;
  view->title = config.title;
  view->app_page = !config.remote;
  view->hook = config.navigation_hook;
  view->rule = config.page_rule;
  view->background = config.webview_background ? config.webview_background : config.background;
  view->serial = ++next_serial_;

  // Web view. App pages get the client and the message handler; other pages
  // get neither, so they can send no command at all.
  view->content = webkit_user_content_manager_new();
  WebKitWebView* related = nullptr;
  if (view->app_page) {
    const std::string script = client_script(config.label, token_, host_->opener_link_script());
    // Only the application's own origins get the client.
    std::vector<std::string> allow;
    for (const auto& origin : host_->context().permissions.page_origins) allow.push_back(allow_pattern(origin));
    std::vector<const gchar*> allow_list;
    for (const auto& pattern : allow) allow_list.push_back(pattern.c_str());
    allow_list.push_back(nullptr);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(view->content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content, handler.c_str(),
                                                                           nullptr);
    g_signal_connect(view->content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&Signals::page_call), view.get());
    // App pages share one web process.
    std::lock_guard lock(mutex_);
    for (const auto& [label, other] : views_) {
      if (other->app_page) {
        related = other->web;
        break;
      }
    }
  }
  GtkWidget* web_widget =
      related != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                    view->content, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                    plain_http ? plain_http_context(guarded ? &*config.page_rule : nullptr) : context_,
                                    "user-content-manager", view->content, nullptr));
  g_object_unref(view->content);  // the web view holds it
  view->web = WEBKIT_WEB_VIEW(web_widget);
  if (view->background) {
    const GdkRGBA rgba = gdk_rgba(*view->background);
    webkit_web_view_set_background_color(view->web, &rgba);
  }
  // A file dropped on an app page would make the web view navigate to it and
  // lose the page; nothing in the application takes drops, so app pages
  // accept none. The site window keeps the web view's own drop handling.
  if (view->app_page) gtk_drag_dest_unset(web_widget);
  g_signal_connect(web_widget, "decide-policy", G_CALLBACK(&Signals::decide_policy), view.get());
  g_signal_connect(web_widget, "create", G_CALLBACK(&Signals::create), view.get());
  g_signal_connect(web_widget, "load-failed", G_CALLBACK(&Signals::load_failed), view.get());
  g_signal_connect(web_widget, "load-changed", G_CALLBACK(&Signals::load_changed), view.get());
  g_signal_connect(web_widget, "user-message-received", G_CALLBACK(&Signals::page_message), view.get());

  // Window.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  // A window the user cannot resize takes its size from its content.
  if (!config.resizable) gtk_widget_set_size_request(web_widget, config.width, config.height);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.theme == Theme::Dark) {
    g_object_set(gtk_widget_get_settings(window), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (config.background) set_window_background(window, *config.background);
  gtk_container_add(GTK_CONTAINER(window), web_widget);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Signals::delete_event), view.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Signals::destroy), view.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&Signals::focus_in), view.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&Signals::focus_out), view.get());

  const std::string url = view->app_page ? app_page_url(host_->context().config, config.url) : config.url;
  View* record = view.get();
  {
    std::lock_guard lock(mutex_);
    views_.emplace(config.label, std::move(view));
  }
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    // Hidden, but with its X window and its page loading and running.
    gtk_widget_show(web_widget);
    gtk_widget_realize(window);
  }
  if (!plain_http) {
    webkit_web_view_load_uri(record->web, url.c_str());
  } else {
    // The page loads once the window's content rules are in place.
    load_with_plain_http_origins(config.label, record, config.plain_http_origins, url);
  }
  return {};
}

bool GtkBackend::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return views_.contains(label);
}

std::optional<std::string> GtkBackend::window_title(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second->title;
}

Result GtkBackend::window_op(std::string_view label, WindowOp op) {
  return on_loop([&]() -> Result {
    View* view = find(label);
    if (view == nullptr) return std::unexpected(fmt::format("window `{}` not found", label));
    GtkWindow* window = GTK_WINDOW(view->window);
    switch (op) {
      case WindowOp::Hide:
        gtk_widget_hide(view->window);
        break;
      case WindowOp::Show:
        gtk_widget_show(view->window);
        break;
      case WindowOp::Unminimize:
        gtk_window_deiconify(window);
        break;
      case WindowOp::Focus:
        // Focusing a hidden window does not show it.
        if (gtk_widget_get_visible(view->window)) gtk_window_present(window);
        break;
    }
    return {};
  });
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