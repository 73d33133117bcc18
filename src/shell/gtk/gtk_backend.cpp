/*
 * Creates the GTK backend as the system backend and implements its script evaluation and event
 * delivery. Each of `eval`, `emit_all` and `emit_to` builds a script as text, then hands it to
 * `run_here_or_post`, which runs it at once on the event loop or queues it there from another
 * thread. Events reach only views marked as app pages whose current address has an origin, worked
 * out by `origin_of`, that is listed in the context's page origins. `emit_to` reports through its
 * callback, by way of `heard_by`, whether any page listener took the event.
 */
#include "shell/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/print.hpp"
#include "platform/process_list.hpp"
#include "shell/gtk/client_script.hpp"
#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/view.hpp"
#include "shell/gtk/x11_shortcut.hpp"
#include "shell/system_backend.hpp"
#include "shell/web_url.hpp"

namespace tarrow::shell {

std::shared_ptr<Backend> make_system_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace tarrow::shell

namespace tarrow::shell::gtk {

// Gives "null" for a missing or unparseable address, or one without a scheme or a non-empty host.
// A host "Example.COM" becomes "example.com", and "::1" becomes "[::1]".
std::string origin_of(const char* uri) {
  if (uri == nullptr) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "null";
  std::string origin = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    // GLib hands the scheme in lower case, the host decoded and an IPv6
    // address without its brackets.
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    // No port is -1 here; a port 0 is left out too.
    const int port = g_uri_get_port(parsed);
    origin = web_origin(scheme, h, port > 0 ? std::optional<long>(port) : std::nullopt);
  }
  g_uri_unref(parsed);
  return origin;
}

// The replace handler puts a replacement character where a string holds invalid UTF-8, so a bad
// payload does not throw on the event loop.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() { drop_web_engine(); }

// `init` reads the context through `host_`, so `attach` must come first.
void GtkBackend::attach(BackendHost& host) {
  host_ = &host;
  opener_ = std::make_unique<SystemOpener>(*this);
  shortcuts_ = std::make_unique<X11GlobalShortcut>(*this);
}

Result GtkBackend::eval(std::string_view label, const std::string& script) {
  // Checked up front so that the caller gets the error at once. A window that closes before a
  // queued run is skipped, since `find` then returns null.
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
    // Held through the loop because other threads may read the map at the same time.
    std::lock_guard lock(mutex_);
    for (const auto& [label, view] : views_) {
      // Only the application's own pages hear its events.
      const auto& origins = host_->context().permissions.page_origins;
      const std::string origin = origin_of(webkit_web_view_get_uri(view->web));
      // Checked on each emit because a window may have navigated away from the application's own
      // pages since it was created.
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
  // Takes ownership of the callback that `emit_to` put on the heap, so it is freed however this
  // ends. An error or a result that is not a number counts as not heard.
  std::unique_ptr<std::function<void(bool)>> heard(static_cast<std::function<void(bool)>*>(data));
  without_exceptions([&] {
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
  // The expression gives 0 when the page has no client, so `heard_by` always reads a number.
  const std::string script = fmt::format("window.__TARROW__?window.__TARROW__.__emit({},{}):0",
                                         dump(Json(std::string(event))), dump(payload));
  auto run = [this, label = std::string(label), script, heard = std::move(heard)]() mutable {
    View* view = find(label);
    const auto& origins = host_->context().permissions.page_origins;
    // Only the application's own pages hear its events.
    if (view == nullptr || !view->app_page ||
        std::find(origins.begin(), origins.end(), origin_of(webkit_web_view_get_uri(view->web))) ==
            origins.end()) {
      // A missing window, or one not on an app page, is answered at once with false on the loop.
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
