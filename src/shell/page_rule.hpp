// Which top-level pages a guarded window keeps. The rule is data, so that the
// window's every web process can be handed it and decide by itself, with the
// same code as the UI process.
#pragma once

#include <string>
#include <vector>

namespace tarrow::shell {

struct PageRule {
  // https pages at the default port whose host is this one (lower case) or a
  // subdomain of it,
  std::string host;
  // unless their text holds one of these anywhere.
  std::vector<std::string> refused;
  bool operator==(const PageRule&) const = default;
};

struct PageVerdict {
  bool kept = false;
  // The URL as a URL serialiser writes it: scheme and host in lower case, the
  // port as a number, an empty or default port dropped, the rest as given. A
  // text that does not parse stays as it is.
  std::string text;
  bool web_address = false;  // an http or https address
};

PageVerdict judge_page(const PageRule& rule, const std::string& url);

}  // namespace tarrow::shell
