// The windows' labels: the two configured windows and the site window that
// the bridge and the hotkey make at run time. Pages and events find a window
// by its label, so every part of the system names a window from here.
#pragma once

#include <string_view>

namespace tarrow::config {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kOverlayWindowLabel = "overlay";
inline constexpr std::string_view kSiteWindowLabel = "moorhaven";

}  // namespace tarrow::config
