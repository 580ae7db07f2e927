#pragma once
// The desktop window shell on Linux: GTK 3 and WebKitGTK 4.1.
//
// - One instance per user: a GtkApplication that handles its command line
//   itself. A second start hands its arguments over the D-Bus session bus
//   and ends with the status the first answers (0).
// - The page is served from the program's resources on the origin
//   velket://app/, every file with the content security policy; the web view
//   goes nowhere else.
// - The bridge: a script the shell injects before the page's own defines
//   window.__VELKET__.invoke(name), which posts the name to the program and
//   resolves with the command's JSON value or rejects with its error text.
//   An answer of the polled command that equals the one the page already
//   holds crosses as a short mark (answer_cache.hpp).
// - The tray icon is a GtkStatusIcon (an XEmbed tray icon), which tells left
//   from right clicks. GTK runs on X11 (Xwayland on a Wayland desktop).

#include <memory>

#include "shell/shell.hpp"

namespace velket::shell::gtk {

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv);

}  // namespace velket::shell::gtk
