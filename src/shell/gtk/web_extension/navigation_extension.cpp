// The web-process part of a guarded window's navigation hook. The window's
// process sees each request before it is sent, knows which frame it loads
// (the top frame's document, or a frame's), and can still stop it; the UI
// process decides what the hook allows, at the navigation action, before it
// lets the navigation go on.
//
// The UI process tells the page, ahead of each navigation that the hook would
// allow, which URL that is ("tarrow-allow", answered once noted). A top-frame
// document request for a URL not so announced is refused here, before it
// leaves the process: it is sent to a scheme that nothing serves, so that the
// load fails without a request and without an error page, and the page stays
// as it was. The UI process hears of the refused URL ("tarrow-refused") and
// puts it to the hook, which hands it to the system browser. Requests of
// frames inside the page and of the page's resources pass untouched.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <string>

namespace {

constexpr const char* kAllowMessage = "tarrow-allow";
constexpr const char* kRefusedMessage = "tarrow-refused";
constexpr const char* kRefusedTarget = "tarrow-refused://refused/";
// Allowances are few and short-lived; ones left by frames expire.
constexpr std::size_t kMaxAllowances = 64;

struct PageGuard {
  std::deque<std::string> allowed;
};

std::string without_fragment(const char* uri) {
  std::string text = uri != nullptr ? uri : "";
  if (const auto hash = text.find('#'); hash != std::string::npos) text.resize(hash);
  return text;
}

// Whether the request loads the top frame's document. Browsers say so in the
// request's destination; where they send none (plain-http addresses, URLs
// without a network), the top frame's document is the one whose URL the page
// has just taken as its provisional address, or the redirect of it.
bool loads_top_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (const char* dest = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr) {
    return std::strcmp(dest, "document") == 0;
  }
  const char* page_uri = webkit_web_page_get_uri(page);
  if (page_uri == nullptr) return false;
  if (redirected != nullptr) return g_strcmp0(webkit_uri_response_get_uri(redirected), page_uri) == 0;
  return g_strcmp0(webkit_uri_request_get_uri(request), page_uri) == 0;
}

gboolean send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                      gpointer data) {
  auto& guard = *static_cast<PageGuard*>(data);
  if (!loads_top_document(page, request, redirected)) return FALSE;
  const std::string url = without_fragment(webkit_uri_request_get_uri(request));
  for (auto it = guard.allowed.begin(); it != guard.allowed.end(); ++it) {
    if (*it == url) {
      guard.allowed.erase(it);
      return FALSE;
    }
  }
  const std::string refused = webkit_uri_request_get_uri(request);
  webkit_uri_request_set_uri(request, kRefusedTarget);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kRefusedMessage, g_variant_new_string(refused.c_str())), nullptr, nullptr,
      nullptr);
  return FALSE;
}

gboolean message_received(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kAllowMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return FALSE;
  auto& guard = *static_cast<PageGuard*>(data);
  guard.allowed.push_back(without_fragment(g_variant_get_string(parameters, nullptr)));
  while (guard.allowed.size() > kMaxAllowances) guard.allowed.pop_front();
  webkit_user_message_send_reply(message, webkit_user_message_new(kAllowMessage, nullptr));
  return TRUE;
}

void free_guard(gpointer data, GClosure*) { delete static_cast<PageGuard*>(data); }

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* guard = new PageGuard;
  g_signal_connect_data(page, "send-request", G_CALLBACK(&send_request), guard, &free_guard,
                        static_cast<GConnectFlags>(0));
  g_signal_connect(page, "user-message-received", G_CALLBACK(&message_received), guard);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(&page_created), nullptr);
}
