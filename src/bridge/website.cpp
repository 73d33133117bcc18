#include "bridge/website.hpp"

#include <boost/url/parse.hpp>
#include <string>

namespace tarrow::bridge::website {
namespace {

std::string page(std::string_view path) {
  std::string link(kWebsiteOrigin);
  link += path;
  return link;
}

}  // namespace

std::string host() {
  // The origin is a build setting that must be an absolute https URL; a value
  // that does not parse yields an empty host, which no navigation matches.
  static const std::string cached = [] {
    const auto parsed = boost::urls::parse_uri(kWebsiteOrigin);
    if (!parsed) return std::string();
    std::string h = parsed->host();
    for (char& c : h) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return h;
  }();
  return cached;
}

std::string default_page() { return page("/tools/sts2/reward-card-helper?tarrow_app=1"); }
std::string lol_tools_page() { return page("/tools/lol?tarrow_app=1"); }
std::string subnautica_tools_page() { return page("/tools/subnautica?tarrow_app=1"); }

}  // namespace tarrow::bridge::website
