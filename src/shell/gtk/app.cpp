#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/signals.hpp"
#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/view.hpp"
#include "shell/gtk/x11_shortcut.hpp"

namespace tarrow::shell::gtk {

gboolean Signals::end_signal(gpointer data) {
  without_exceptions([&] {
    auto& backend = *static_cast<GtkBackend*>(data);
    // A second request to end, while the process waits for the web engine,
    // ends that wait at once.
    if (backend.loop_over_) {
      backend.end_now_ = true;
    } else {
      backend.end_all_windows();
    }
  });
  return G_SOURCE_CONTINUE;
}

gboolean Signals::end_held(gpointer data) {
  end_signal(data);
  return G_SOURCE_REMOVE;
}

gboolean Signals::run_posted(gpointer data) {
  without_exceptions([&] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void Signals::free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

Result GtkBackend::init() {
  main_thread_ = std::this_thread::get_id();
  const auto& context = host_->context();
  if (!context.config.identity.product_name.empty())
    g_set_prgname(context.config.identity.product_name.c_str());
  // The hotkey is an X key grab: on a Wayland session with Xwayland beside it,
  // take the X display. When no X server answers there, GDK goes on to the
  // other backends (Wayland) as before.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("failed to initialize GTK: cannot open display"));
  }

  init_web_engine();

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
  // One that came during start-up ends the application once the loop runs,
  // after its windows and setup step (queued ahead of it).
  if (platform::end_signal_held()) g_idle_add(&Signals::end_held, this);
  return {};
}

void GtkBackend::run(std::function<void()> on_ready) {
  // Ahead of anything other threads queued before the loop started.
  g_idle_add_full(G_PRIORITY_HIGH, &Signals::run_posted, new std::function<void()>(std::move(on_ready)),
                  &Signals::free_posted);
  gtk_main();
  // The last window is gone: the application quits. What holds the bridge
  // port and the key grab lets go at once; then the web engine writes what
  // its processes hold. Threads that still run end with the process.
  loop_over_ = true;
  host_->on_loop_end();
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

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkBackend::run_here_or_post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

void GtkBackend::post(std::function<void()> fn) {
  // Always queued, never run on the caller's thread (g_main_context_invoke
  // would run it right there when the loop is idle and unowned).
  g_idle_add_full(G_PRIORITY_DEFAULT, &Signals::run_posted, new std::function<void()>(std::move(fn)),
                  &Signals::free_posted);
}

}  // namespace tarrow::shell::gtk
