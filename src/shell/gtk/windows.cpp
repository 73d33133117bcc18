// Windows: each one's GTK window and web view, made as configured, its
// signals (close requests, focus, its end), and the operations on it.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "shell/gtk/client_script.hpp"
#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/view.hpp"

namespace tarrow::shell::gtk {

namespace {

// Scales each 0–255 channel to GDK's 0.0–1.0 range: a channel of 255 becomes 1.0 and one of 51
// becomes 0.2.
GdkRGBA gdk_rgba(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

void set_window_background(GtkWidget* window, const Rgba& c) {
  // Red, green and blue go into the CSS rule as 0–255 integers while alpha is scaled to 0–1, so
  // {10, 20, 30, 255} gives rgba(10, 20, 30, 1); the doubled braces are fmt's escape for literal
  // braces.
  const std::string css =
      fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", c.r, c.g, c.b, c.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Drops only this function's reference; the style context keeps its own on the provider it was
  // given.
  g_object_unref(provider);
}

}  // namespace

// GTK destroys the window when this returns FALSE and keeps it when it returns TRUE, so the host's
// answer to CloseRequested decides; keep stays false unless that answer is read, and then the
// window closes and Signals::destroy runs.
gboolean Signals::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  bool keep = false;
  without_exceptions([&] {
    auto& view = *static_cast<View*>(data);
    WindowEvent event{WindowEventKind::CloseRequested};
    view.backend->host().window_event(view.label, event);
    keep = event.close_prevented;
  });
  return keep ? TRUE : FALSE;
}

gboolean Signals::focus_in(GtkWidget*, GdkEventFocus*, gpointer data) { return focus(data, true); }
gboolean Signals::focus_out(GtkWidget*, GdkEventFocus*, gpointer data) { return focus(data, false); }
// Reports Focused or Unfocused to the host under the view's label; returning FALSE lets GTK go on
// with its own handling of the focus event.
gboolean Signals::focus(gpointer data, bool in) {
  without_exceptions([&] {
    auto& view = *static_cast<View*>(data);
    WindowEvent event{in ? WindowEventKind::Focused : WindowEventKind::Unfocused};
    view.backend->host().window_event(view.label, event);
  });
  return FALSE;
}

// The view's record is dropped first, then the host hears Destroyed, and when no view is left the
// GTK main loop is told to quit, so closing the last window ends the loop.
void Signals::destroy(GtkWidget*, gpointer data) {
  without_exceptions([&] {
    auto& view = *static_cast<View*>(data);
    GtkBackend& backend = *view.backend;
    // Copied because forget() can free the View that owns this string, and the Destroyed event is
    // sent after that.
    const std::string label = view.label;
    backend.forget(view);  // `view` is gone from here on
    WindowEvent event{WindowEventKind::Destroyed};
    backend.host().window_event(label, event);
    std::lock_guard lock(backend.mutex_);
    if (backend.views_.empty()) gtk_main_quit();
  });
}

// Returns nullptr for an unknown label; the pointer is into a View owned by views_, so it is
// usable only while that entry stays in the map.
View* GtkBackend::find(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

// Disconnects the handlers that were given this View as data on its window, web view and content
// manager. The entry is erased only if it holds this very View. record is declared before the
// lock, so it is destroyed after the lock is released and the View is freed outside mutex_.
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

// Fails before making anything when the shell's web context is missing or the label is already in
// use; otherwise makes the view, its web view and its window, records the view under its label,
// and starts the load.
Result GtkBackend::create_window_on_loop(const WindowConfig& config) {
  if (context_ == nullptr) return std::unexpected(std::string("the shell's web context is not initialised"));
  if (find(config.label) != nullptr) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  }
  // A window whose plain-http exception cannot be kept in place would load
  // its pages without it: such a window is not made.
  const bool guarded = config.page_rule.has_value();
  // A page rule or any plain-http origin puts the window on plain_http_context instead of context_
  // (unless it joins a related view), and then filter_dir_ must be a private folder before
  // anything is made.
  const bool plain_http = guarded || !config.plain_http_origins.empty();
  if (plain_http) {
    if (auto made = platform::create_private_folder(filter_dir_); !made)
      return std::unexpected(
          fmt::format("cannot keep the window's content rules in {}: {}", filter_dir_, made.error()));
  }
  auto view = std::make_unique<View>();
  view->backend = this;
  view->label = config.label;
  view->title = config.title;
  view->app_page = !config.remote;
  view->hook = config.navigation_hook;
  view->rule = config.page_rule;
  view->fallback = config.fallback_page;
  // The web view's own background wins over the window's; with neither set, the web view keeps its
  // default colour.
  view->background = config.webview_background ? config.webview_background : config.background;
  view->serial = ++next_serial_;

  // Web view. App pages get the client and the message handler; other pages
  // get neither, so they can send no command at all.
  view->content = webkit_user_content_manager_new();
  // Stays null for a remote page, and for an app page while no other app page exists.
  WebKitWebView* related = nullptr;
  if (view->app_page) {
    const std::string script = client_script(config.label, token_, host_->opener_link_script());
    // Only the application's own origins get the client.
    std::vector<std::string> allow;
    for (const auto& origin : host_->context().permissions.page_origins)
      allow.push_back(allow_pattern(origin));
    // WebKit takes the allow list as a NULL-terminated array of C strings; these point into allow,
    // which must outlive the webkit_user_script_new call.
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
    // The detail after :: limits page_call to messages sent to this one handler name.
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
  // A related view takes its web process from related and gets no web-context property; every
  // other view gets plain_http_context, with the page rule when one is set, or the shell's
  // context_.
  GtkWidget* web_widget =
      related != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                    view->content, nullptr))
          : GTK_WIDGET(g_object_new(
                WEBKIT_TYPE_WEB_VIEW, "web-context",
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
  // Each handler gets the raw View as data; forget() disconnects them by that same pointer before
  // the View is freed.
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
  // skip_taskbar drives both the taskbar and the pager hints.
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.theme == Theme::Dark) {
    // The property is on the GtkSettings of the window's screen, so it reaches every window on
    // that screen, not this one alone.
    g_object_set(gtk_widget_get_settings(window), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (config.background) set_window_background(window, *config.background);
  gtk_container_add(GTK_CONTAINER(window), web_widget);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Signals::delete_event), view.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Signals::destroy), view.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&Signals::focus_in), view.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&Signals::focus_out), view.get());

  const std::string url = view->app_page ? app_page_url(host_->context().config, config.url) : config.url;
  // After the move below, view is empty; record is the handle used from then on, and the map owns
  // the View.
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
  // url was computed before the move; a plain-http window hands label, record and url on instead
  // of loading here.
  if (!plain_http) {
    webkit_web_view_load_uri(record->web, url.c_str());
  } else {
    // The page loads once the window's content rules are in place.
    load_with_plain_http_origins(config.label, record, config.plain_http_origins, url);
  }
  // Success means the window exists; its page may still be loading.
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
  // A copy of the title is returned, so it stays valid after the lock is released.
  return it->second->title;
}

Result GtkBackend::window_op(std::string_view label, WindowOp op) {
  return on_loop([&]() -> Result {
    View* view = find(label);
    if (view == nullptr) return std::unexpected(fmt::format("window `{}` not found", label));
    GtkWindow* window = GTK_WINDOW(view->window);
    // Hide leaves the View in views_; only the destroy signal removes it.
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

}  // namespace tarrow::shell::gtk
