// Key events as the web's standard has them, for the app pages of this
// backend. WebKitGTK on X11 names the Win keys "OSLeft" and "OSRight", and
// reports neither a held Win key (Super, on Mod4) in `metaKey` nor a held
// AltGr (ISO_Level3_Shift, on German, French and other layouts) in `altKey`.
// A page that records a key combination would then see Win + K as a bare K
// and Ctrl + AltGr + E as Ctrl + E, a combination that never fires once the
// system shortcut holds Alt for AltGr.
#pragma once

#include <string_view>

namespace tarrow::shell::gtk {

// A script for the top frame, to run before the page's own: it gives each
// trusted keydown and keyup the code "MetaLeft"/"MetaRight" for the Win keys,
// `metaKey` while a Win key is down, and `altKey` while the right Alt key is
// down, as the page would see them in a web view on Windows.
std::string_view key_event_script();

}  // namespace tarrow::shell::gtk
