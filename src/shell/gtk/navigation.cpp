#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "common/print.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/view.hpp"

namespace tarrow::shell::gtk {

namespace {

// Schemes whose documents a web view can show, in the top frame or in a frame.
bool shows_documents(const std::string& url) {
  const char* scheme = g_uri_peek_scheme(url.c_str());
  if (scheme == nullptr) return false;
  const std::string_view s(scheme);
  return s == "http" || s == "https" || s == "data" || s == "about" || s == "blob";
}

// Content rules that block every plain-http load except those to `origins`.
std::string plain_http_rules(const std::vector<std::string>& origins) {
  Json rules = Json::array();
  rules.push_back({{"trigger", {{"url-filter", "^http:"}}}, {"action", {{"type", "block"}}}});
  for (const auto& origin : origins) {
    std::string pattern = "^";
    for (const char c : origin) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '/' && c != '-')
        pattern += '\\';
      pattern += c;
    }
    pattern += '/';
    rules.push_back(
        {{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

}  // namespace

bool Signals::allowed(View& view, const std::string& url) {
  bool allow = false;
  guarded([&] { allow = view.hook(url); });
  return allow;
}

std::string Signals::request_url(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// The hook decides top-level pages only. A navigation action does not say
// whether it loads the top frame or a frame inside the page, so a hooked
// view lets every document through at that stage and puts the URL to the
// hook when the top frame's response arrives, or when its load fails
// before any response (load_failed).
gboolean Signals::decide_policy(WebKitWebView* web, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (!view.hook) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    view.decided = uri != nullptr ? uri : "";
    // An allowed page keeps the web view's own handling of its response.
    if (allowed(view, view.decided)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string url = request_url(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window opens another: a new-window page the hook allows is shown
    // in this window, any other is dropped.
    webkit_policy_decision_ignore(decision);
    if (allowed(view, url)) webkit_web_view_load_uri(web, url.c_str());
    return TRUE;
  }
  // A scheme that shows no document (mailto:, tel:, an application's own)
  // would only end in an error page, in the top frame or in a frame.
  if (shows_documents(url)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The top frame's load failed. One that failed before any response (no
// such host, no connection, a newer navigation in its place) has not been
// put to the hook yet: a refused page then shows no error page either.
gboolean Signals::load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                              gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (!view.hook || event == WEBKIT_LOAD_COMMITTED || failing_uri == nullptr) return FALSE;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  if (view.decided == failing_uri) return FALSE;
  view.decided = failing_uri;
  return allowed(view, view.decided) ? FALSE : TRUE;
}

void Signals::filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingLoad> load(static_cast<PendingLoad*>(data));
  guarded([&] {
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    View* view = load->backend->find(load->label);
    if (filter == nullptr) {
      // Without its rules the window would let every plain-http load
      // through, so its page is not loaded.
      err_line("Failed to prepare window `{}`: {}", load->label,
               error != nullptr ? error->message : "no rules");
      g_clear_error(&error);
      return;
    }
    if (view != nullptr && view->serial == load->serial) {
      webkit_user_content_manager_add_filter(view->content, filter);
      webkit_web_view_load_uri(view->web, load->url.c_str());
    }
    webkit_user_content_filter_unref(filter);
  });
}

// window.open: never a new view, as for new-window navigations.
GtkWidget* Signals::create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data) {
  auto& view = *static_cast<View*>(data);
  const std::string url = request_url(action);
  if (view.hook && !url.empty() && allowed(view, url)) webkit_web_view_load_uri(web, url.c_str());
  return nullptr;
}

void GtkBackend::load_with_plain_http_origins(const std::string& label, View* view,
                                              const std::vector<std::string>& origins,
                                              const std::string& url) {
  const std::string rules = plain_http_rules(origins);
  const std::string id = fmt::format("plain-http-{:016x}", std::hash<std::string>{}(rules));
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filter_dir_.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, id.c_str(), source, nullptr, &Signals::filter_saved,
                                        new Signals::PendingLoad{this, label, view->serial, url});
  g_bytes_unref(source);
  g_object_unref(store);
}
}  // namespace tarrow::shell::gtk
