// The web-process part of a guarded window's navigation hook. The window's
// process sees each request before it is sent, knows which frame it loads
// (the top frame's document, or a frame's), and can still stop it.
//
// Every web process of a guarded window is handed the window's rule when it
// starts (the web extensions' initialization data), so that it decides by
// itself: the engine may move a navigation to a new process (a response that
// asks for a browsing context group of its own does), and that process has
// heard nothing else of the window. A top-frame document request for a page
// that the rule does not keep, redirects included, is refused here, before
// it leaves the process: it is sent to a scheme that nothing serves, so that
// the load fails without a request and without an error page, and the page
// stays as it was. The UI process hears of the refused URL and puts it to
// the hook, which hands it to the system browser. Requests of frames inside
// the page and of the page's resources pass untouched.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "shell/gtk/web_extension/guard_protocol.hpp"
#include "shell/page_rule.hpp"

namespace {

namespace protocol = tarrow::shell::gtk::guard_protocol;

// The process's rule; none when the UI handed over none it could read, and
// then no top-level page is kept.
std::optional<tarrow::shell::PageRule> process_rule;

// Whether the request loads the top frame's document. Browsers say so in the
// request's destination; where they send none (plain-http addresses, URLs
// without a network), the top frame's document is the one whose URL the page
// has just taken as its provisional address, or the redirect of it.
bool loads_top_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (const char* dest =
          headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr) {
    return std::strcmp(dest, "document") == 0;
  }
  const char* page_uri = webkit_web_page_get_uri(page);
  if (page_uri == nullptr) return false;
  if (redirected != nullptr) return g_strcmp0(webkit_uri_response_get_uri(redirected), page_uri) == 0;
  return g_strcmp0(webkit_uri_request_get_uri(request), page_uri) == 0;
}

bool kept(const char* uri) {
  if (!process_rule || uri == nullptr) return false;
  try {
    return tarrow::shell::judge_page(*process_rule, uri).kept;
  } catch (const std::exception&) {
    return false;  // undecided: refused
  }
}

gboolean send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                      gpointer) {
  if (!loads_top_document(page, request, redirected)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (kept(uri)) return FALSE;
  const std::string refused = uri != nullptr ? uri : "";
  webkit_uri_request_set_uri(request, protocol::kRefusedTarget);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(protocol::kRefusedMessage, g_variant_new_string(refused.c_str())),
      nullptr, nullptr, nullptr);
  return FALSE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(&send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  process_rule = protocol::rule_from_variant(const_cast<GVariant*>(data));
  if (!process_rule) g_printerr("The navigation guard got no rule: this web process keeps no page\n");
  g_signal_connect(extension, "page-created", G_CALLBACK(&page_created), nullptr);
}
