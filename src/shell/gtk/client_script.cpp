#include "shell/gtk/client_script.hpp"

#include <nlohmann/json.hpp>

#include "shell/client_script.hpp"
#include "shell/gtk/key_events.hpp"

namespace tarrow::shell::gtk {

std::string allow_pattern(std::string_view origin) {
  const auto authority = origin.find("://");
  if (authority != std::string_view::npos) {
    const auto colon = origin.rfind(':');
    const auto bracket = origin.rfind(']');  // an IPv6 host holds colons
    if (colon > authority + 2 && (bracket == std::string_view::npos || colon > bracket)) {
      origin = origin.substr(0, colon);
    }
  }
  return std::string(origin) + "/*";
}

std::string client_script(std::string_view label, std::string_view token, bool link_script) {
  // WebKit's script message handler of that name answers each message with a
  // promise.
  const std::string channel =
      "window.webkit.messageHandlers[" + nlohmann::json(std::string(kMessageHandler)).dump() + "]";
  return shell::client_script(channel, label, token, link_script) + std::string(key_event_script());
}

}  // namespace tarrow::shell::gtk
