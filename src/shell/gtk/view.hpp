// One window's record and the backend's signal handlers, shared by the files
// of the GTK backend: windows (windows.cpp), the application's start, loop
// and end (app.cpp), the web engine (web_context.cpp), page calls
// (page_calls.cpp) and navigation (navigation.cpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/gtk/gtk_backend.hpp"

namespace tarrow::shell::gtk {

// One window with its web view. Created, used and destroyed on the event loop;
// only `label` and `title` are read elsewhere, under the backend's mutex.
struct View {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string title;
  bool app_page = false;  // loads the page store at the local origin
  NavigationHook hook;
  std::optional<PageRule> rule;    // the top-level pages the hook keeps, in every web process
  std::string fallback;            // shown in place of a refused page when there is no going back
  std::optional<Rgba> background;  // the web view's
  std::uint64_t serial = 0;        // tells this record from a later one of the same label
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// "scheme://host[:port]" of a URL, the way a page's location.origin reads;
// "null" for URLs without a host (data:, about:blank).
std::string origin_of(const char* uri);

// JSON text for a page script; invalid UTF-8 is replaced, never thrown on.
std::string dump(const Json& value);

// The signal handlers, all run on the event loop. Window and web-view signals
// carry their View as data, the scheme handler the backend.
struct Signals {
  // web_context.cpp
  static void scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // page_calls.cpp
  static gboolean page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data);
  // navigation.cpp
  struct PendingLoad {
    GtkBackend* backend;
    std::string label;
    std::uint64_t serial;
    std::string url;
  };
  static bool allowed(View& view, const std::string& url);
  static std::string request_url(WebKitNavigationAction* action);
  static gboolean decide_policy(WebKitWebView* web, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data);
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                              gpointer data);
  static void load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data);
  static gboolean page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
  static void filter_saved(GObject* store, GAsyncResult* result, gpointer data);
  static GtkWidget* create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data);
  // windows.cpp
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean focus(gpointer data, bool in);
  static void destroy(GtkWidget*, gpointer data);
  // app.cpp
  static gboolean end_signal(gpointer data);
  static gboolean end_held(gpointer data);  // once, for a signal held at start
  static gboolean run_posted(gpointer data);
  static void free_posted(gpointer data);
};

}  // namespace tarrow::shell::gtk
