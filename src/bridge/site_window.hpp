// The site window `moorhaven` and its navigation guard.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "bridge/bridge_payload.hpp"
#include "shell/page_rule.hpp"
#include "shell/shell.hpp"

namespace tarrow::bridge {

// Unminimize, show and focus, in that order, each failure ignored.
void bring_window_to_front(const shell::Window& window);

// Shows the site window on `url` (the default page when empty): creates it, or
// brings the existing one to the front and sends it there.
std::expected<void, std::string> open_moorhaven_window(const shell::AppHandle& app, const std::string& url);

// The guard: true keeps the navigation in the window. Sign-in, sign-up and
// foreign pages go to the URL opener and are refused.
bool site_navigation_allowed(const shell::AppHandle& app, LastSiteUrlState& last_site_url,
                             const std::string& url);

// The site window's pages, as the shell's rule: the website's own https pages,
// sign-in and sign-up pages apart.
const shell::PageRule& site_page_rule();

// The hook handed to the shell for the site window.
shell::NavigationHook site_navigation_hook(const shell::AppHandle& app,
                                           std::shared_ptr<LastSiteUrlState> last_site_url);

}  // namespace tarrow::bridge
