/*
 * Hands a URL to the desktop's default application through GIO, run inside the backend's on_loop,
 * and returns the GIO error text when the launch fails.
 */
#include "shell/gtk/opener.hpp"

#include <gio/gio.h>

#include <utility>

#include "shell/gtk/gtk_backend.hpp"

namespace tarrow::shell::gtk {

Result SystemOpener::open_url(const std::string& url) {
  return backend_.on_loop([&]() -> Result {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // A failed launch that sets no GError still returns a message, one that names the URL.
    std::string message = error != nullptr ? error->message : "no application opens " + url;
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  });
}

}  // namespace tarrow::shell::gtk
