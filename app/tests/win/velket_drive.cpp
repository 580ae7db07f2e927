// velket-drive.exe: drives the running test shell from outside, as the tests
// under Wine need it: reads the window's state, posts the tray icon's mouse
// messages, closes and minimizes the window, picks tray menu items with the
// keyboard, and calls page commands through the stand-in page. Prints one
// line; ends with status 0, or 1 when the window or page is not there.
//
//   velket-drive window               none | hidden | shown | minimized, then " front" when in front
//   velket-drive size                 "client WxH at X,Y" of the window "main" (screen pixels)
//   velket-drive resize <w> <h>       asks for that outer size
//   velket-drive tray <mouse>         lup ldown ldbl rup rdown mup move (to the tray window)
//   velket-drive tray-dpi <dpi>       tells the tray window its DPI changed
//   velket-drive tray-add             adds the program's tray icon on its behalf, as a busy
//                                     Explorer does that takes an icon after refusing it
//   velket-drive taskbar-created      broadcasts that Explorer's taskbar (re)started
//   velket-drive front                the class of the window in front ("-" for none)
//   velket-drive focus                the class of the window with the keyboard focus on
//                                     the window "main"'s thread ("-" for none)
//   velket-drive page-state           "visible <yes|no|->, moves <n>" as the shell told the page
//   velket-drive move <x> <y>         moves the window "main"
//   velket-drive close | minimize
//   velket-drive menu                 open | closed: whether a popup menu is showing
//   velket-drive pick <n>             the n-th item of the open menu (Down n times, Enter)
//   velket-drive page <command>       the answer of the page's call, as JSON
//   velket-drive hold-guard <ms> [deny]  takes the program's single-instance guard without
//                                     being the program, for that long ("held", then "let go");
//                                     with "deny" nobody else may open it (as when the first
//                                     copy runs elevated)
//   velket-drive hold-port <port> <ms>  listens on the port on all interfaces with exclusive
//                                     use, as the service does, for that long ("held")
//   velket-drive resources <exe>      the program file's first icon group, manifest and version:
//                                     "icons 16x32 … | dpi PerMonitorV2 | controls 6.0.0.0 | version 0.2.0.0"
//   velket-drive message-box          the text of the program's message box, which it then
//                                     answers with OK ("none" when there is no box)
//   velket-drive watch-start <file> <ms>  writes "watching" to the file, then watches the
//                                     window "main" of a start until the stand-in page has
//                                     loaded (at most that long) and adds what it saw:
//                                     "shown" or "never shown", "in front" or "never in
//                                     front", "loaded" or "not loaded"
#include <windows.h>
#include <winsock2.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/win32/win32_names.hpp"
#include "win/test_names.hpp"

using namespace velket::shell::win32;

namespace {

HWND main_window() { return FindWindowW(kMainClass, nullptr); }
HWND tray_window() { return FindWindowW(kTrayClass, nullptr); }

void print_class(HWND hwnd) {
    wchar_t name[256];
    if (hwnd == nullptr || GetClassNameW(hwnd, name, 256) == 0) {
        std::puts("-");
        return;
    }
    std::printf("%ls\n", name);
}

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
    if (hwnd == nullptr) return 1;
    PostMessageW(hwnd, kTrayMessage, kTrayIconNumber, mouse);
    std::puts("posted");
    return 0;
}

std::string utf8(const wchar_t* text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

// A message box is a dialog with the program's title; its text is the one
// static control that has any.
int message_box() {
    HWND box = FindWindowW(L"#32770", L"Drevmoor Velket");
    if (box == nullptr) {
        std::puts("none");
        return 1;
    }
    std::string text;
    for (HWND child = FindWindowExW(box, nullptr, L"Static", nullptr); child != nullptr;
         child = FindWindowExW(box, child, L"Static", nullptr)) {
        static wchar_t line[8192];
        const int length = GetWindowTextW(child, line, static_cast<int>(std::size(line)));
        if (length > 0) text = utf8(line, length);
    }
    std::puts(text.c_str());
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
}

bool page_loaded(HWND main) {
    HWND stand_in = FindWindowExW(main, nullptr, kTestPageClass, nullptr);
    wchar_t text[64];
    return stand_in != nullptr && GetWindowTextW(stand_in, text, 64) > 0 &&
           std::wstring_view(text).starts_with(L"Test page: index.html");
}

int watch_start(const std::string& file, DWORD ms) {
    auto write = [&](const char* line, bool append) {
        if (std::FILE* out = std::fopen(file.c_str(), append ? "ab" : "wb")) {
            std::fputs(line, out);
            std::fclose(out);
        }
    };
    write("watching\n", false);
    const ULONGLONG deadline = GetTickCount64() + ms;
    HWND main = nullptr;
    bool shown = false;
    bool front = false;
    bool loaded = false;
    while (!loaded && GetTickCount64() < deadline) {
        if (main == nullptr) main = main_window();
        if (main != nullptr) {
            shown = shown || IsWindowVisible(main);
            front = front || GetForegroundWindow() == main;
            loaded = page_loaded(main);
        }
        Sleep(1);
    }
    const std::string verdict = std::string(shown ? "shown" : "never shown") + ", " +
                                (front ? "in front" : "never in front") + ", " + (loaded ? "loaded" : "not loaded") +
                                "\n";
    write(verdict.c_str(), true);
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
    std::puts(utf8(text, static_cast<int>(length)).c_str());
    return 0;
}

std::wstring wide(std::string_view text) {
    std::wstring out(static_cast<std::size_t>(
                         MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)),
                     L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        static_cast<int>(out.size()));
    return out;
}

std::string_view resource_bytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return {};
    const void* bytes = LockResource(LoadResource(module, found));
    return bytes != nullptr ? std::string_view(static_cast<const char*>(bytes), SizeofResource(module, found))
                            : std::string_view();
}

// The first icon group's images, the manifest's DPI awareness and common
// controls version, and the file version, as Windows reads them.
int resources(const std::string& path) {
    const std::wstring file = wide(path);
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        std::puts("cannot open");
        return 1;
    }
    std::wstring first_name;
    ULONG_PTR first_id = 0;
    struct First {
        std::wstring* name;
        ULONG_PTR* id;
    } first{&first_name, &first_id};
    EnumResourceNamesW(
        module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
            auto* out = reinterpret_cast<First*>(param);
            if (IS_INTRESOURCE(name)) {
                *out->id = reinterpret_cast<ULONG_PTR>(name);
            } else {
                *out->name = name;
            }
            return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&first));
    std::string line = "icons";
    const std::string_view group = resource_bytes(
        module, first_name.empty() ? MAKEINTRESOURCEW(first_id) : first_name.c_str(), MAKEINTRESOURCEW(14));
    if (group.size() >= 6) {
        WORD count = 0;
        std::memcpy(&count, group.data() + 4, 2);
        for (WORD i = 0; i < count && 6u + 14u * (i + 1u) <= group.size(); ++i) {
            const char* entry = group.data() + 6 + 14 * i;
            const int width = static_cast<unsigned char>(entry[0]) == 0 ? 256 : static_cast<unsigned char>(entry[0]);
            WORD bits = 0;
            std::memcpy(&bits, entry + 6, 2);
            line += " " + std::to_string(width) + "x" + std::to_string(bits);
        }
    }
    const std::string_view manifest = resource_bytes(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    const bool per_monitor_v2 = manifest.find(">PerMonitorV2<") != std::string_view::npos;
    constexpr std::string_view kControls = "name=\"Microsoft.Windows.Common-Controls\" version=\"";
    const auto controls = manifest.find(kControls);
    line += std::string(" | dpi ") + (per_monitor_v2 ? "PerMonitorV2" : "-");
    line += " | controls " +
            (controls != std::string_view::npos ? std::string(manifest.substr(controls + kControls.size(), 7)) : "-");
    FreeLibrary(module);

    DWORD ignored = 0;
    std::string version(GetFileVersionInfoSizeW(file.c_str(), &ignored), '\0');
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (!version.empty() && GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(version.size()), version.data()) &&
        VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) && fixed != nullptr) {
        line += " | version " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) +
                "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
    } else {
        line += " | version -";
    }
    std::puts(line.c_str());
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
    if (command == "resources") return resources(std::string(arg));
    if (command == "hold-guard") {
        ClosedToAll closed;
        const bool denied = argc > 3 && std::string_view(argv[3]) == "deny";
        HANDLE guard = CreateMutexW(denied ? closed.attributes() : nullptr, FALSE,
                                    instance_guard_name(L"org.drevmoor.velket").c_str());
        if (guard == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
        std::puts("held");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::stoul(std::string(arg))));
        CloseHandle(guard);
        std::puts("let go");
        return 0;
    }
    if (command == "hold-port" && argc > 3) {
        WSADATA wsa{};
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
        SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const BOOL on = TRUE;
        setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::stoi(argv[2])));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket, 4) != 0) {
            std::printf("not held (%d)\n", WSAGetLastError());
            return 1;
        }
        std::puts("held");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::stoul(argv[3])));
        closesocket(socket);
        return 0;
    }
    if (command == "pick") {
        if (popup_menu() == nullptr) return 1;
        for (int i = 0; i < std::stoi(std::string(arg)); ++i) key(VK_DOWN);
        key(VK_RETURN);
        std::puts("picked");
        return 0;
    }
    if (command == "message-box") return message_box();
    if (command == "watch-start" && argc > 3) return watch_start(argv[2], static_cast<DWORD>(std::stoul(argv[3])));
    if (command == "tray") return tray(tray_window(), arg);
    if (command == "tray-add") {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = tray_window();
        data.uID = kTrayIconNumber;
        data.uFlags = NIF_MESSAGE;
        data.uCallbackMessage = kTrayMessage;
        if (data.hWnd == nullptr || !Shell_NotifyIconW(NIM_ADD, &data)) return 1;
        std::puts("added");
        return 0;
    }
    if (command == "tray-dpi") {
        const auto dpi = static_cast<WORD>(std::stoi(std::string(arg)));
        return PostMessageW(tray_window(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0) ? 0 : 1;
    }
    if (command == "taskbar-created") {
        return PostMessageW(tray_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0) ? 0 : 1;
    }
    if (command == "front") {
        print_class(GetForegroundWindow());
        return 0;
    }
    if (hwnd == nullptr) {
        std::puts("none");
        return 1;
    }
    if (command == "focus") {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        print_class(GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &info) ? info.hwndFocus : nullptr);
        return 0;
    }
    if (command == "page-state") {
        HWND stand_in = FindWindowExW(hwnd, nullptr, kTestPageClass, nullptr);
        if (stand_in == nullptr) return 1;
        const auto visible = reinterpret_cast<std::uintptr_t>(GetPropW(stand_in, kTestPageVisibleProp));
        const auto moves = reinterpret_cast<std::uintptr_t>(GetPropW(stand_in, kTestPageMovesProp));
        std::printf("visible %s, moves %llu\n",
                    visible == 2   ? "yes"
                    : visible == 1 ? "no"
                                   : "-",
                    static_cast<unsigned long long>(moves));
        return 0;
    }
    if (command == "move" && argc > 3) {
        SetWindowPos(hwnd, nullptr, std::stoi(argv[2]), std::stoi(argv[3]), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    if (command == "close") return PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
    if (command == "minimize") {
        ShowWindow(hwnd, SW_MINIMIZE);
        return 0;
    }
    if (command == "page") return page(hwnd, arg);
    if (command == "size") {
        RECT client{};
        GetClientRect(hwnd, &client);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        std::printf("client %ldx%ld at %ld,%ld\n", client.right, client.bottom, origin.x, origin.y);
        return 0;
    }
    if (command == "resize" && argc > 3) {
        SetWindowPos(hwnd, nullptr, 0, 0, std::stoi(argv[2]), std::stoi(argv[3]),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    return 2;
}
