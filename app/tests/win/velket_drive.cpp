// velket-drive.exe: drives the running test shell from outside, as the tests
// under Wine need it: reads the window's state, posts the tray icon's mouse
// messages, closes and minimizes the window, picks tray menu items with the
// keyboard, and calls page commands through the stand-in page. Prints one
// line; ends with status 0, or 1 when the window or page is not there.
//
//   velket-drive window               none | hidden | shown | minimized, then " front" when in front
//   velket-drive tray <mouse>         lup ldown ldbl rup rdown mup move
//   velket-drive close | minimize
//   velket-drive menu                 open | closed: whether a popup menu is showing
//   velket-drive pick <n>             the n-th item of the open menu (Down n times, Enter)
//   velket-drive page <command>       the answer of the page's call, as JSON
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "shell/win32/win32_names.hpp"
#include "win/test_names.hpp"

using namespace velket::shell::win32;

namespace {

HWND main_window() { return FindWindowW(kMainClass, nullptr); }

HWND popup_menu() {
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
}

void key(WORD vk) {
    INPUT input[2]{};
    input[0].type = INPUT_KEYBOARD;
    input[0].ki.wVk = vk;
    input[1] = input[0];
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
    Sleep(60);
}

int tray(HWND hwnd, std::string_view what) {
    UINT mouse = 0;
    if (what == "lup") mouse = WM_LBUTTONUP;
    if (what == "ldown") mouse = WM_LBUTTONDOWN;
    if (what == "ldbl") mouse = WM_LBUTTONDBLCLK;
    if (what == "rup") mouse = WM_RBUTTONUP;
    if (what == "rdown") mouse = WM_RBUTTONDOWN;
    if (what == "mup") mouse = WM_MBUTTONUP;
    if (what == "move") mouse = WM_MOUSEMOVE;
    if (mouse == 0) return 2;
    PostMessageW(hwnd, kTrayMessage, kTrayIconNumber, mouse);
    std::puts("posted");
    return 0;
}

int page(HWND hwnd, std::string_view command) {
    HWND stand_in = FindWindowExW(hwnd, nullptr, kTestPageClass, nullptr);
    if (stand_in == nullptr) {
        std::puts("no page");
        return 1;
    }
    std::string call = "{\"id\":7,\"name\":\"" + std::string(command) + "\"}";
    COPYDATASTRUCT data{0, static_cast<DWORD>(call.size()), call.data()};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(stand_in, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 20000,
                             &result)) {
        std::puts("no answer");
        return 1;
    }
    static wchar_t text[65536];
    const auto length = SendMessageW(stand_in, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), bytes, nullptr, nullptr);
    std::puts(utf8.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view command = argv[1];
    const std::string_view arg = argc > 2 ? argv[2] : "";
    HWND hwnd = main_window();
    if (command == "window") {
        if (hwnd == nullptr) {
            std::puts("none");
            return 1;
        }
        const char* state = !IsWindowVisible(hwnd) ? "hidden" : IsIconic(hwnd) ? "minimized" : "shown";
        std::printf("%s%s\n", state, GetForegroundWindow() == hwnd ? " front" : "");
        return 0;
    }
    if (command == "menu") {
        std::puts(popup_menu() != nullptr ? "open" : "closed");
        return 0;
    }
    if (command == "pick") {
        if (popup_menu() == nullptr) return 1;
        for (int i = 0; i < std::stoi(std::string(arg)); ++i) key(VK_DOWN);
        key(VK_RETURN);
        std::puts("picked");
        return 0;
    }
    if (hwnd == nullptr) {
        std::puts("none");
        return 1;
    }
    if (command == "tray") return tray(hwnd, arg);
    if (command == "close") return PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
    if (command == "minimize") {
        ShowWindow(hwnd, SW_MINIMIZE);
        return 0;
    }
    if (command == "page") return page(hwnd, arg);
    return 2;
}
