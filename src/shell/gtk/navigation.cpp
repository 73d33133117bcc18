#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "common/print.hpp"
#include "shell/error_page.hpp"
#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/view.hpp"
#include "shell/gtk/web_extension/guard_protocol.hpp"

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
// In a guarded window the top frame's pages are left to the guard, which
// refuses them before their request and knows where a redirect was going.
std::string plain_http_rules(const std::vector<std::string>& origins, bool guarded) {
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
  if (guarded) {
    rules.push_back(
        {{"trigger",
          {{"url-filter", ".*"}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
         {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

}  // namespace

bool Signals::allowed(View& view, const std::string& url) {
  bool allow = false;
  without_exceptions([&] { allow = view.hook(url); });
  return allow;
}

namespace {

constexpr std::string_view kRefusedScheme = "tarrow-refused:";

bool kept_by_rule(View& view, const std::string& url) {
  bool kept = false;
  without_exceptions([&] { kept = judge_page(*view.rule, url).kept; });
  return kept;
}

}  // namespace

std::string Signals::request_url(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// The hook decides top-level pages only, and a navigation action does not say
// whether it loads the top frame or a frame inside the page. In a guarded
// window (one with a rule), every web process of the window knows the rule
// and tells the top frame from a frame before each request: a top-level page
// that the rule does not keep is never requested, and is put to the hook
// (page_message). The hook itself runs for the top frame only: on a refused
// page, and on each page the window shows (load_changed). A window without
// its web-process part still refuses a top-level page, at its response.
gboolean Signals::decide_policy(WebKitWebView* web, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (!view.hook) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    const std::string url = uri != nullptr ? uri : "";
    const bool keep = view.rule ? kept_by_rule(view, url) : allowed(view, url);
    if (keep) return FALSE;
    if (view.rule) (void)allowed(view, url);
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
  if (!shows_documents(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

// A top-level page the web process stopped before its request.
gboolean Signals::page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (!view.hook || g_strcmp0(webkit_user_message_get_name(message), guard_protocol::kRefusedMessage) != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  (void)allowed(view, g_variant_get_string(parameters, nullptr));
  return TRUE;
}

// Each page the top frame shows, whether loaded or taken back from history,
// is put to the hook, which keeps it as the window's last page. A page that
// the hook refuses and that got there without a request (about:blank, a
// data: URL) never stays: the window goes back, or, with nothing to go back
// to (a first page that replaced itself), shows its fallback page. That one
// is a page the rule keeps, which comes with a request, so this never loops.
void Signals::load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (!view.rule || event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(web);
  if (uri == nullptr || allowed(view, uri)) return;
  if (webkit_web_view_can_go_back(web)) {
    webkit_web_view_go_back(web);
  } else if (!view.fallback.empty()) {
    webkit_web_view_load_uri(web, view.fallback.c_str());
  }
}

// The top frame's load failed. A refused page then shows no error page, and
// the page before it stays: one that the web process stopped (sent to a
// scheme nothing serves) has been put to the hook already; one that failed
// on its way (no such host, a blocked plain-http address) goes to the hook
// now, every time. Any other outside page that failed gets an error page of
// the window's own: the engine's would be black text on the window's
// background, unreadable on a dark one.
gboolean Signals::load_failed(WebKitWebView* web, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                              gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (failing_uri == nullptr) return FALSE;
  // A load given up for another (a download, the next navigation) is no failure to show.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  const std::string url = failing_uri;
  if (view.hook && event != WEBKIT_LOAD_COMMITTED) {
    if (url.starts_with(kRefusedScheme)) return TRUE;
    if (!(view.rule ? kept_by_rule(view, url) : allowed(view, url))) {
      if (view.rule) (void)allowed(view, url);
      return TRUE;
    }
  }
  if (view.app_page) return FALSE;
  without_exceptions([&] {
    const std::string html = error_page_html(view.background.value_or(Rgba{255, 255, 255, 255}), url,
                                             error != nullptr ? error->message : "unknown error");
    webkit_web_view_load_alternate_html(web, html.c_str(), failing_uri, nullptr);
  });
  return TRUE;
}

void Signals::filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingLoad> load(static_cast<PendingLoad*>(data));
  without_exceptions([&] {
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    View* view = load->backend->find(load->label);
    if (filter == nullptr) {
      // Without its rules the window would let every plain-http load
      // through: it goes, and its page is never loaded.
      err_line("Failed to prepare window `{}`: {}", load->label,
               error != nullptr ? error->message : "no rules");
      g_clear_error(&error);
      if (view != nullptr && view->serial == load->serial) gtk_widget_destroy(view->window);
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
  const std::string rules = plain_http_rules(origins, view->rule.has_value());
  const std::string id = fmt::format("plain-http-{:016x}", std::hash<std::string>{}(rules));
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filter_dir_.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, id.c_str(), source, nullptr, &Signals::filter_saved,
                                        new Signals::PendingLoad{this, label, view->serial, url});
  g_bytes_unref(source);
  g_object_unref(store);
}
}  // namespace tarrow::shell::gtk
