#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/view.hpp"

namespace tarrow::shell::gtk {

namespace {

// A page call's reply, answered once, possibly long after the call: always
// with an envelope, so that a rejection keeps the exact value it was given.
// The envelope travels as its JSON text, which the page's client parses: a
// value handed over as a script value would lose the order of its keys on
// the way to the web process.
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
    JSCValue* reply_value = jsc_value_new_string(context, dump(envelope).c_str());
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

gboolean Signals::page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
  without_exceptions([&] {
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
}  // namespace tarrow::shell::gtk
