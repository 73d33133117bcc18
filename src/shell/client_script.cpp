/*
 * Builds the page-side client script for one window by filling named placeholders in a fixed
 * JavaScript template. The channel expression goes in exactly as written, while the token, the
 * label and the three shell command names go in as JSON string literals, which JavaScript reads as
 * plain strings. When asked for, the link-click script is appended after the client, so it runs in
 * the same evaluation and only reaches window.__TARROW__ when a click happens.
 */
#include "shell/client_script.hpp"

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace tarrow::shell {

namespace {

// Calls travel as {token, command, args}, the arguments as JSON text; the
// backend answers every call with the JSON text of {ok: true, value} or
// {ok: false, error}, so that a rejection carries exactly the value the
// command failed with and objects keep the order of their keys.
constexpr std::string_view kClient = R"JS(
(() => {
  if (window.__TARROW__) return;
  const channel = @CHANNEL@;
  const listeners = new Map();

  // The arguments travel as the page's own JSON text of them, or null when
  // they have none (a BigInt, a cycle, a function), so that the backend
  // refuses what it could not read instead of seeing something else.
  function argsText(args) {
    try {
      const text = JSON.stringify(args === undefined ? {} : args);
      return text === undefined ? null : text;
    } catch (e) {
      return null;
    }
  }

  function invoke(command, args) {
    const message = { token: @TOKEN@, command, args: argsText(args) };
    return channel.postMessage(message).then((text) => {
      const answer = typeof text === "string" ? JSON.parse(text) : null;
      if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
      throw answer ? answer.error : null;
    });
  }

  async function listen(event, handler) {
    const id = await invoke(@LISTEN@, { event });
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Map()));
    handlers.set(id, handler);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      handlers.delete(id);
      invoke(@UNLISTEN@, { event, id }).catch(() => {});
    };
  }

  // Tells the shell how many listeners heard the event.
  function __emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return 0;
    const heard = [...handlers.values()];
    for (const handler of heard) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
    return heard.length;
  }

  window.__TARROW__ = {
    label: @LABEL@,
    invoke,
    listen,
    openUrl: (url) => invoke(@OPEN_URL@, { url }),
    __emit,
  };
})();
)JS";

// Runs on window in the bubbling phase, so that the page's own handlers have
// had their say (defaultPrevented) before it.
constexpr std::string_view kLinkScript = R"JS(
window.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
  const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
  if (!(link instanceof HTMLAnchorElement)) return;
  let url;
  try {
    url = new URL(link.href, document.baseURI);
  } catch {
    return;
  }
  if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
  if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
  event.preventDefault();
  window.__TARROW__.openUrl(url.href).catch((error) => console.error("openUrl failed:", error));
});
)JS";

// Replaces every occurrence of `name` in place, working left to right.
void replace_all(std::string& text, std::string_view name, const std::string& value) {
  // The next search starts after the inserted value, so a value that itself contains `name` is not
  // expanded again and the loop always ends.
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

// Writes the text as a quoted and escaped JSON string, which is also a valid JavaScript string
// literal. With nlohmann's default error handling, text that is not valid UTF-8 makes dump throw.
std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

// Each call starts from a fresh copy of the template, because replace_all edits the text in place.
std::string client_script(std::string_view channel, std::string_view label, std::string_view token,
                          bool link_script) {
  std::string script(kClient);
  // The channel is a script expression, not a string, so it goes in without quotes or escaping.
  replace_all(script, "@CHANNEL@", std::string(channel));
  replace_all(script, "@TOKEN@", js_string(token));
  replace_all(script, "@UNLISTEN@", js_string(commands::kUnlisten));
  replace_all(script, "@LISTEN@", js_string(commands::kListen));
  replace_all(script, "@OPEN_URL@", js_string(commands::kOpenUrl));
  // The label is filled in last, so a placeholder name inside it is never replaced by a later
  // pass.
  replace_all(script, "@LABEL@", js_string(label));
  // The link script is appended rather than substituted, so without link_script the page gets only
  // the client.
  if (link_script) script += kLinkScript;
  return script;
}

}  // namespace tarrow::shell
