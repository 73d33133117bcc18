#include "shell/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "common/print.hpp"
#include "platform/process_list.hpp"
#include "shell/gtk/client_script.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/x11_shortcut.hpp"
#include "shell/system_backend.hpp"

namespace tarrow::shell {

std::shared_ptr<Backend> make_system_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace tarrow::shell

namespace tarrow::shell::gtk {

// One window with its web view. Created, used and destroyed on the event loop;
// only `label` and `title` are read elsewhere, under the backend's mutex.
struct View {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string title;
  bool app_page = false;  // loads the page store at the local origin
  NavigationHook hook;
  // The last top-level URL the hook decided on at its response, so that a
  // load failing after that is not put to the hook a second time.
  std::string decided;
  std::uint64_t serial = 0;  // tells this record from a later one of the same label
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
};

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

namespace {

// "scheme://host[:port]" of a URL, the way a page's location.origin reads;
// "null" for URLs without a host (data:, about:blank).
std::string origin_of(const char* uri) {
  if (uri == nullptr) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "null";
  std::string origin = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    std::string s(scheme), h(host);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    origin = s + "://" + h;
    const int port = g_uri_get_port(parsed);
    const bool default_port = (s == "http" && port == 80) || (s == "https" && port == 443);
    if (port > 0 && !default_port) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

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
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '/' && c != '-') pattern += '\\';
      pattern += c;
    }
    pattern += '/';
    rules.push_back({{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

std::string random_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
  return token;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
             const std::string& bytes) {
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Also as a header, so that the page's fetch() sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// A page call's reply, answered once, possibly long after the call: always
// with an envelope, so that a rejection keeps the exact value it was given.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(bool ok, const Json& value) {
    const Json envelope = ok ? Json{{"ok", true}, {"value", value}} : Json{{"ok", false}, {"error", value}};
    JSCValue* reply_value = jsc_value_new_from_json(context, dump(envelope).c_str());
    webkit_script_message_reply_return_value(reply, reply_value);
    g_object_unref(reply_value);
  }
};

// A string value, read with its length: a NUL inside it is kept, so that
// "debug_log\u0000junk" stays a name that matches no command.
std::optional<std::string> string_value(JSCValue* value) {
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      text.emplace(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
  }
  return text;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  auto text = string_value(value);
  g_object_unref(value);
  return text;
}

// The call's arguments: none when the message has none, else what the core
// reads from the JSON text the page's client wrote of them; anything else (no
// text, which the client sends when the arguments have no JSON form) cannot
// be read.
std::expected<Json, std::string> args_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::expected<Json, std::string> args = Json(nullptr);
  if (!jsc_value_is_undefined(value)) {
    const auto text = string_value(value);
    args = page_args_from_json(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }
  g_object_unref(value);
  return args;
}

}  // namespace

// The signal handlers, all run on the event loop. Window and web-view signals
// carry their View as data, the scheme handler the backend.
struct Signals {
  static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    guarded([&] {
      auto& backend = *static_cast<GtkBackend*>(data);
      std::optional<ServedFile> file;
      if (origin_of(webkit_uri_scheme_request_get_uri(request)) == kLocalOrigin) {
        file = backend.host().serve(webkit_uri_scheme_request_get_path(request));
      }
      if (file) {
        respond(request, 200, "OK", file->content_type, file->bytes);
      } else {
        respond(request, 404, "Not Found", "text/plain", "not found");
      }
    });
  }

  static gboolean page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    guarded([&] {
      auto& view = *static_cast<View*>(data);
      auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
      const auto command = jsc_value_is_object(message) ? string_property(message, "command") : std::nullopt;
      if (!command) {
        pending->answer(false, Json("a page call needs {command, args} with a command name"));
        return;
      }
      // The origin is the web view's, never a value from the page; a call
      // without the client's token came from a nested frame, whose origin
      // is not known here.
      const bool from_client = string_property(message, "token") == view.backend->token_;
      InvokeRequest request;
      request.window_label = view.label;
      request.origin = from_client ? origin_of(webkit_web_view_get_uri(view.web)) : "null";
      request.command = *command;
      request.args = args_property(message, "args");
      request.resolve = [pending](Json value) { pending->answer(true, value); };
      request.reject = [pending](Json value) { pending->answer(false, value); };
      view.backend->host().invoke(std::move(request));
    });
    return TRUE;
  }

  static bool allowed(View& view, const std::string& url) {
    bool allow = false;
    guarded([&] { allow = view.hook(url); });
    return allow;
  }

  static std::string request_url(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
  }

  // The hook decides top-level pages only. A navigation action does not say
  // whether it loads the top frame or a frame inside the page, so a hooked
  // view lets every document through at that stage and puts the URL to the
  // hook when the top frame's response arrives, or when its load fails
  // before any response (load_failed).
  static gboolean decide_policy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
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
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                              gpointer data) {
    auto& view = *static_cast<View*>(data);
    if (!view.hook || event == WEBKIT_LOAD_COMMITTED || failing_uri == nullptr) return FALSE;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    if (view.decided == failing_uri) return FALSE;
    view.decided = failing_uri;
    return allowed(view, view.decided) ? FALSE : TRUE;
  }

  static void filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingLoad> load(static_cast<PendingLoad*>(data));
    guarded([&] {
      GError* error = nullptr;
      WebKitUserContentFilter* filter =
          webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
      View* view = load->backend->find(load->label);
      if (filter == nullptr) {
        // Without its rules the window would let every plain-http load
        // through, so its page is not loaded.
        err_line("Failed to prepare window `{}`: {}", load->label, error != nullptr ? error->message : "no rules");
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
  static GtkWidget* create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data) {
    auto& view = *static_cast<View*>(data);
    const std::string url = request_url(action);
    if (view.hook && !url.empty() && allowed(view, url)) webkit_web_view_load_uri(web, url.c_str());
    return nullptr;
  }

  struct PendingLoad {
    GtkBackend* backend;
    std::string label;
    std::uint64_t serial;
    std::string url;
  };

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    bool keep = false;
    guarded([&] {
      auto& view = *static_cast<View*>(data);
      WindowEvent event{WindowEventKind::CloseRequested};
      view.backend->host().window_event(view.label, event);
      keep = event.close_prevented;
    });
    return keep ? TRUE : FALSE;
  }

  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) { return focus(data, true); }
  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) { return focus(data, false); }
  static gboolean focus(gpointer data, bool in) {
    guarded([&] {
      auto& view = *static_cast<View*>(data);
      WindowEvent event{in ? WindowEventKind::Focused : WindowEventKind::Unfocused};
      view.backend->host().window_event(view.label, event);
    });
    return FALSE;
  }

  static void destroy(GtkWidget*, gpointer data) {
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

  static gboolean end_signal(gpointer data) {
    guarded([&] { static_cast<GtkBackend*>(data)->end_all_windows(); });
    return G_SOURCE_CONTINUE;
  }

  static gboolean run_posted(gpointer data) {
    guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
  }
  static void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
};

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() { drop_web_engine(); }

void GtkBackend::drop_web_engine() {
  for (auto* object : {&plain_http_context_, &context_}) {
    if (*object != nullptr) g_object_unref(*object);
    *object = nullptr;
  }
  if (data_ != nullptr) g_object_unref(data_);
  data_ = nullptr;
}

void GtkBackend::attach(BackendHost& host) {
  host_ = &host;
  opener_ = std::make_unique<SystemOpener>(*this);
  shortcuts_ = std::make_unique<X11GlobalShortcut>(*this);
}

Result GtkBackend::init() {
  main_thread_ = std::this_thread::get_id();
  const auto& context = host_->context();
  if (!context.config.identity.product_name.empty()) g_set_prgname(context.config.identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("failed to initialize GTK: cannot open display"));
  }

  // Local storage lives under the application data directory, shared by
  // every window and kept across runs.
  if (auto dir = host_->handle().path().app_data_dir()) {
    const auto base = *dir / "webview";
    data_ = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                            (base / "cache").c_str(), nullptr);
    filter_dir_ = (base / "content-rules").string();
  } else {
    data_ = webkit_website_data_manager_new(nullptr);
    filter_dir_ = (std::filesystem::path(g_get_user_cache_dir()) / "tarrow-content-rules").string();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data_);

  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Signals::scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  token_ = random_token();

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
  return {};
}

void GtkBackend::run(std::function<void()> on_ready) {
  // Ahead of anything other threads queued before the loop started.
  g_idle_add_full(G_PRIORITY_HIGH, &Signals::run_posted, new std::function<void()>(std::move(on_ready)),
                  &Signals::free_posted);
  gtk_main();
  // The last window is gone: the application quits, once the web engine has
  // written what its processes hold. Threads that still run end with the
  // process.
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

void GtkBackend::release_web_engine() {
  // The web and network processes end with this process (the engine asks the
  // kernel to kill them when their parent goes), so local storage that the
  // network process has not yet written would be lost. Dropping the contexts
  // and their data manager lets the engine close its processes in order, and
  // the network process writes its storage before it ends; wait for that,
  // within a bound.
  drop_web_engine();
  const auto deadline = std::chrono::steady_clock::now() + kEngineEndTimeout;
  while (!platform::running_children("WebKit").empty() && std::chrono::steady_clock::now() < deadline) {
    // Let the engine's own messages and child watches run meanwhile.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10 * 1000);
  }
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkBackend::post(std::function<void()> fn) {
  // Always queued, never run on the caller's thread (g_main_context_invoke
  // would run it right there when the loop is idle and unowned).
  g_idle_add_full(G_PRIORITY_DEFAULT, &Signals::run_posted, new std::function<void()>(std::move(fn)),
                  &Signals::free_posted);
}

WebKitWebContext* GtkBackend::plain_http_context() {
  if (plain_http_context_ == nullptr) {
    plain_http_context_ = webkit_web_context_new_with_website_data_manager(data_);
    // A secure page may load nothing over plain http; with the scheme taken
    // as secure here, the window's content rules decide instead, and they
    // let through only the window's own plain-http origins.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(plain_http_context_),
                                                          "http");
  }
  return plain_http_context_;
}

void GtkBackend::load_with_plain_http_origins(const std::string& label, View* view,
                                              const std::vector<std::string>& origins, const std::string& url) {
  const std::string rules = plain_http_rules(origins);
  const std::string id = fmt::format("plain-http-{:016x}", std::hash<std::string>{}(rules));
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filter_dir_.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, id.c_str(), source, nullptr, &Signals::filter_saved,
                                        new Signals::PendingLoad{this, label, view->serial, url});
  g_bytes_unref(source);
  g_object_unref(store);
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
  auto view = std::make_unique<View>();
  view->backend = this;
  view->label = config.label;
  view->title = config.title;
  view->app_page = !config.remote;
  view->hook = config.navigation_hook;
  view->serial = ++next_serial_;

  // Web view. App pages get the client and the message handler; other pages
  // get neither, so they can send no command at all.
  view->content = webkit_user_content_manager_new();
  WebKitWebView* related = nullptr;
  if (view->app_page) {
    const std::string script = client_script(config.label, token_, host_->opener_link_script());
    // Only the application's own origins get the client.
    std::vector<std::string> allow;
    for (const auto& origin : host_->context().permissions.page_origins) allow.push_back(origin + "/*");
    std::vector<const gchar*> allow_list;
    for (const auto& pattern : allow) allow_list.push_back(pattern.c_str());
    allow_list.push_back(nullptr);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(view->content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content, handler.c_str(), nullptr);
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
                                    config.plain_http_origins.empty() ? context_ : plain_http_context(),
                                    "user-content-manager", view->content, nullptr));
  g_object_unref(view->content);  // the web view holds it
  view->web = WEBKIT_WEB_VIEW(web_widget);
  if (const auto colour = config.webview_background ? config.webview_background : config.background) {
    const GdkRGBA rgba = gdk_rgba(*colour);
    webkit_web_view_set_background_color(view->web, &rgba);
  }
  // A file dropped on an app page would make the web view navigate to it and
  // lose the page; nothing in the application takes drops, so app pages
  // accept none. The site window keeps the web view's own drop handling.
  if (view->app_page) gtk_drag_dest_unset(web_widget);
  g_signal_connect(web_widget, "decide-policy", G_CALLBACK(&Signals::decide_policy), view.get());
  g_signal_connect(web_widget, "create", G_CALLBACK(&Signals::create), view.get());
  g_signal_connect(web_widget, "load-failed", G_CALLBACK(&Signals::load_failed), view.get());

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
  if (config.plain_http_origins.empty()) {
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

std::vector<std::string> GtkBackend::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, view] : views_) labels.push_back(label);
  return labels;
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
      case WindowOp::Hide: gtk_widget_hide(view->window); break;
      case WindowOp::Show: gtk_widget_show(view->window); break;
      case WindowOp::Unminimize: gtk_window_deiconify(window); break;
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
      webkit_web_view_evaluate_javascript(view->web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread()) {
    run();
  } else {
    post(std::move(run));
  }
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
      webkit_web_view_evaluate_javascript(view->web, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread()) {
    run();
  } else {
    post(std::move(run));
  }
  return {};
}

UrlOpener& GtkBackend::opener() { return *opener_; }
GlobalShortcut& GtkBackend::global_shortcut() { return *shortcuts_; }

}  // namespace tarrow::shell::gtk
