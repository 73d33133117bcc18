// The application's real configuration, page and commands with the overlay
// window shown: nothing in the application shows it, so this program does, for
// a picture of the import view. It runs until it is killed.
#include <memory>

#include "config/app_context.hpp"
#include "config/page_files.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shared_states.hpp"
#include "shell/system_backend.hpp"

int main() {
  using namespace tarrow;
  auto context = config::app_context(shell::PageStore(config::page_files()));
  for (auto& window : context.config.windows) window.visible = window.label == "overlay";
  shell::Builder builder(shell::make_system_backend());
  // The import view as it shows while Slay the Spire 2 runs.
  manage_shared_states(builder, {.games = {.sts2 = true}});
  builder.invoke_handler(app_invoke_handler);
  auto app = builder.build(std::move(context));
  if (!app) return 1;
  app->run();
  return 0;
}
