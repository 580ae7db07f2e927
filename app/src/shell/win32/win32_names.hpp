#pragma once
// The names and message numbers by which the Windows shell's windows are
// found and spoken to, also by another process: a second start of the
// program, and the tests that drive the program from outside.

#include <windows.h>

#include <string>

namespace velket::shell::win32 {

// The message-only window that a second start hands its command line to.
inline constexpr const wchar_t* kInstanceClass = L"DrevmoorVelket.Instance";
// The window "main".
inline constexpr const wchar_t* kMainClass = L"DrevmoorVelket.Main";
// The hidden window that owns the tray icon and its menu: it receives the
// icon's messages and is put in front while the menu shows, so that a right
// click never raises the window "main".
inline constexpr const wchar_t* kTrayClass = L"DrevmoorVelket.Tray";

// The name of the single-instance guard (a mutex) of a program identifier:
// in the session's namespace and with the signed-in user's SID in it.
std::wstring instance_guard_name(const std::wstring& identifier);

// WM_COPYDATA's dwData for a second start's hand-over ("VLKT").
inline constexpr ULONG_PTR kHandOverTag = 0x564C4B54;

// The tray icon's callback message to the tray window (the classic form:
// wParam the icon's number, lParam the mouse message) and the icon's number.
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kTrayIconNumber = 1;

// Exit status when the window cannot be made (no web-view runtime), and when
// the set-up step failed.
inline constexpr int kNoWindowStatus = 2;
inline constexpr int kSetupFailedStatus = 1;

}  // namespace velket::shell::win32
