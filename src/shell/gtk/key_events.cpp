#include "shell/gtk/key_events.hpp"

namespace tarrow::shell::gtk {

namespace {

// Its listeners go on window in the capture phase at document start, before
// any of the page's, so they see every key event first. Which keys are down
// is followed from their own keydown and keyup, since the events of the other
// keys carry no trace of them; losing the focus forgets them, as their keyup
// then goes elsewhere.
constexpr std::string_view kScript = R"JS(
(() => {
  const renamed = { OSLeft: "MetaLeft", OSRight: "MetaRight" };
  const meta = new Set(["MetaLeft", "MetaRight"]);
  const down = new Set();
  const own = (event, name, value) => Object.defineProperty(event, name, { value, configurable: true });
  const adjust = (event) => {
    if (!event.isTrusted || !(event instanceof KeyboardEvent)) return;
    const code = renamed[event.code] ?? event.code;
    if (code !== event.code) own(event, "code", code);
    if (meta.has(code) || code === "AltRight") {
      if (event.type === "keydown") down.add(code);
      else down.delete(code);
    }
    const metaKey = event.metaKey || [...down].some((c) => meta.has(c));
    const altKey = event.altKey || down.has("AltRight");
    if (metaKey !== event.metaKey) own(event, "metaKey", metaKey);
    if (altKey !== event.altKey) own(event, "altKey", altKey);
    const state = event.getModifierState;
    own(event, "getModifierState", (key) =>
      key === "Meta" ? metaKey : key === "Alt" ? altKey : state.call(event, key));
  };
  window.addEventListener("keydown", adjust, true);
  window.addEventListener("keyup", adjust, true);
  window.addEventListener("blur", () => down.clear(), true);
})();
)JS";

}  // namespace

std::string_view key_event_script() { return kScript; }

}  // namespace tarrow::shell::gtk
