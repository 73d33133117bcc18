// What the UI process and the guard's web-process module tell each other:
// the rule each web process is handed when it starts, and the message that
// reports a refused page.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "shell/page_rule.hpp"

namespace tarrow::shell::gtk::guard_protocol {

// A top-level page the module stopped before its request, as its URL text.
inline constexpr const char* kRefusedMessage = "tarrow-refused";
// Where a stopped request is sent instead: a scheme that nothing serves, so
// the load fails without a request.
inline constexpr const char* kRefusedTarget = "tarrow-refused://refused/";

// The rule as the web extensions' initialization data: (host, [refused]).
inline GVariant* rule_to_variant(const PageRule& rule) {
  GVariantBuilder refused;
  g_variant_builder_init(&refused, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& marker : rule.refused) g_variant_builder_add(&refused, "s", marker.c_str());
  return g_variant_new("(sas)", rule.host.c_str(), &refused);
}

inline std::optional<PageRule> rule_from_variant(GVariant* data) {
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE("(sas)"))) return std::nullopt;
  PageRule rule;
  const gchar* host = nullptr;
  GVariantIter* refused = nullptr;
  g_variant_get(data, "(&sas)", &host, &refused);
  rule.host = host;
  const gchar* marker = nullptr;
  while (g_variant_iter_next(refused, "&s", &marker)) rule.refused.emplace_back(marker);
  g_variant_iter_free(refused);
  return rule;
}

}  // namespace tarrow::shell::gtk::guard_protocol
