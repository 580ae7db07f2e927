#pragma once
// The desktop window shell on Windows: Win32 and a web view.
//
// - One instance per signed-in user (a named mutex in the session's
//   namespace, named with the user's SID), checked before any window exists.
//   A second start hands its arguments and working folder to the first with
//   WM_COPYDATA to its message-only window and ends with status 0, also when
//   the first cannot be reached.
// - The data folder is the RoamingAppData known folder joined with the
//   identifier; the web view keeps its own files in "WebView2" inside it.
// - The window "main" is sized in logical pixels for its monitor's DPI
//   (per-monitor DPI awareness v2 from the manifest), centred on that
//   monitor's work area, shown and focused; then the web view is made, then
//   the set-up step runs, then the page loads.
// - The tray icon (Shell_NotifyIconW) sends its mouse messages to the window
//   "main"; its menu opens on the right button; it comes back when Explorer
//   starts again (TaskbarCreated).

#include <memory>

#include "shell/shell.hpp"
#include "shell/win32/page_host.hpp"

namespace velket::shell::win32 {

// The origin the page is served from. ".invalid" never resolves, so nothing
// under it can come from the network.
inline constexpr const wchar_t* kPageOrigin = L"https://velket.invalid/";

std::unique_ptr<Shell> make_win32_shell(std::unique_ptr<PageHost> page);

}  // namespace velket::shell::win32
