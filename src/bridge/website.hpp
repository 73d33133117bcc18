// The companion website's links, all made from the one website-origin setting.
#pragma once

#include <string>
#include <string_view>

#include "build_config.hpp"

namespace tarrow::bridge::website {

// Host of the origin, lower case, as the URL parser writes it.
std::string host();
std::string default_page();           // /tools/sts2/reward-card-helper?tarrow_app=1
std::string lol_tools_page();         // /tools/lol?tarrow_app=1
std::string subnautica_tools_page();  // /tools/subnautica?tarrow_app=1
inline constexpr std::string_view kImportPath = "/tools/sts2/import";
inline constexpr std::string_view kWebviewAuthPath = "/tarrow/webview-auth";
inline constexpr std::string_view kSignInPath = "/sign-in";
inline constexpr std::string_view kSignUpPath = "/sign-up";

}  // namespace tarrow::bridge::website
