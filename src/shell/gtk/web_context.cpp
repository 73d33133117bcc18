#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "common/print.hpp"
#include "platform/files.hpp"
#include "platform/process_list.hpp"
#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/view.hpp"
#include "shell/gtk/web_extension/guard_protocol.hpp"

namespace tarrow::shell::gtk {

namespace {

constexpr const char* kWebExtensionsDir = "web-extensions";
constexpr const char* kNavigationModule = "libtarrow_navigation.so";

std::string random_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
  return token;
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
             const std::string& bytes) {
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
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

}  // namespace

void Signals::scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  without_exceptions([&] {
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

void GtkBackend::init_web_engine() {
  // Local storage and cookies live under the application data directory,
  // shared by every window and kept across runs: a website session outlasts
  // a restart. So the data folder is its owner's alone: made so, or narrowed
  // here, at the run's first visit, when it was left open to others. When
  // that cannot be done, nothing of the web view is kept on disk.
  const auto dir = host_->handle().path().app_data_dir();
  const auto base = dir ? *dir / "webview" : std::filesystem::path();
  std::expected<void, std::string> made;
  if (dir) made = platform::create_private_folder(*dir, platform::ExistingFolder::Narrowed);
  if (dir && made) made = platform::create_private_folder(base);
  std::error_code error;
  if (dir && made) {
    data_ = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                            (base / "cache").c_str(), nullptr);
    // The engine is handed the cookie file only when it is one: a FIFO, a
    // socket, a device or a folder there leaves the cookies in memory.
    const auto cookies = base / "cookies.sqlite";
    const auto status = std::filesystem::status(cookies, error);
    if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) {
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_),
                                                   cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
      err_line("The website's cookies are kept in memory: {} is not a regular file", cookies.string());
    }
    filter_dir_ = (base / "content-rules").string();
  } else {
    if (dir) {
      // Something other than a folder stands where the web data folder
      // should be, or it cannot be made or kept private: nothing of the web
      // view is kept on disk.
      err_line("The web view keeps its data in memory: {}", made.error());
      data_ = webkit_website_data_manager_new_ephemeral();
    } else {
      data_ = webkit_website_data_manager_new(nullptr);
    }
    filter_dir_ = (std::filesystem::path(g_get_user_cache_dir()) / "tarrow-content-rules").string();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data_);

  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Signals::scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  token_ = random_token();
}

WebKitWebContext* GtkBackend::plain_http_context(const PageRule* rule) {
  WebKitWebContext* found = nullptr;
  GVariant* rule_data = nullptr;
  std::string key;
  if (rule != nullptr) {
    rule_data = g_variant_ref_sink(guard_protocol::rule_to_variant(*rule));
    gchar* text = g_variant_print(rule_data, FALSE);
    key = text;
    g_free(text);
    if (const auto it = guarded_contexts_.find(key); it != guarded_contexts_.end()) found = it->second;
  } else {
    found = plain_http_context_;
  }
  if (found == nullptr) {
    found = webkit_web_context_new_with_website_data_manager(data_);
    // A secure page may load nothing over plain http; with the scheme taken
    // as secure here, the window's content rules decide instead, and they
    // let through only the window's own plain-http origins.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(found),
                                                          "http");
    if (rule != nullptr) {
      // The guard's web-process part, from the resource directory. Each web
      // process of the context is handed the rule when it starts, whichever
      // page it is started for. The web process loads what it finds there,
      // and loading a FIFO would wait for good: the folder is handed over
      // only when the module is a regular file.
      std::filesystem::path dir;
      if (auto resources = host_->handle().path().resource_dir()) dir = *resources / kWebExtensionsDir;
      std::error_code error;
      if (dir.empty() || !std::filesystem::is_regular_file(dir / kNavigationModule, error)) {
        err_line(
            "The navigation guard's web-process part is missing ({}): pages are decided once they answer",
            (dir / kNavigationModule).string());
      } else {
        webkit_web_context_set_web_extensions_directory(found, dir.c_str());
      }
      webkit_web_context_set_web_extensions_initialization_user_data(found, rule_data);
      guarded_contexts_.emplace(key, found);
    } else {
      plain_http_context_ = found;
    }
  }
  if (rule_data != nullptr) g_variant_unref(rule_data);
  return found;
}

void GtkBackend::drop_web_engine() {
  for (auto& [rule, context] : guarded_contexts_) g_object_unref(context);
  guarded_contexts_.clear();
  for (auto* object : {&plain_http_context_, &context_}) {
    if (*object != nullptr) g_object_unref(*object);
    *object = nullptr;
  }
  if (data_ != nullptr) g_object_unref(data_);
  data_ = nullptr;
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
  while (!end_now_ && !platform::running_children("WebKit").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    // Let the engine's own messages and child watches run meanwhile.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10 * 1000);
  }
}
}  // namespace tarrow::shell::gtk
