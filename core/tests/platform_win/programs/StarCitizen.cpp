// StarCitizen.exe, the stand-in game of the Windows tests: one window that
// records every keyboard, mouse-button and wheel message it receives. Tests
// place it as <game folder>\Bin64\StarCitizen.exe, so it is found by name and
// its keybinds beside it. Built with the tests, never installed.
//
// Usage: StarCitizen.exe <window title>
//
// Standard output, one line each, flushed:
//   window <hwnd in hex>                     once the window stands
//   key <down|up> <scan> <ext 0|1> <ms>      WM_KEY*/WM_SYSKEY*: scan code from
//                                            lParam bits 16-23 (decimal), the
//                                            extended bit 24, GetMessageTime
//   button <left|right|middle|x1|x2> <down|up> <ms>
//   wheel <delta> <ms>                       WM_MOUSEWHEEL, +120 / -120
//   front <0|1>                              answer to "front"
// Standard input, one command a line:
//   front     put the window in front (SetForegroundWindow)
//   quit      close the window and end (also at end of input)

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HWND g_window = nullptr;
CRITICAL_SECTION g_out;
constexpr UINT kFront = WM_APP + 1;

void out(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    EnterCriticalSection(&g_out);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    LeaveCriticalSection(&g_out);
}

void record_key(UINT msg, LPARAM lparam) {
    const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    const unsigned scan = static_cast<unsigned>((lparam >> 16) & 0xFF);
    const unsigned ext = static_cast<unsigned>((lparam >> 24) & 1);
    out("key %s %u %u %lu", down ? "down" : "up", scan, ext, static_cast<unsigned long>(GetMessageTime()));
}

void record_button(const char* name, bool down) {
    out("button %s %s %lu", name, down ? "down" : "up", static_cast<unsigned long>(GetMessageTime()));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP: record_key(msg, lparam); return 0;
        case WM_LBUTTONDOWN: record_button("left", true); return 0;
        case WM_LBUTTONUP: record_button("left", false); return 0;
        case WM_RBUTTONDOWN: record_button("right", true); return 0;
        case WM_RBUTTONUP: record_button("right", false); return 0;
        case WM_MBUTTONDOWN: record_button("middle", true); return 0;
        case WM_MBUTTONUP: record_button("middle", false); return 0;
        case WM_XBUTTONDOWN:
        case WM_XBUTTONUP:
            record_button(GET_XBUTTON_WPARAM(wparam) == XBUTTON1 ? "x1" : "x2", msg == WM_XBUTTONDOWN);
            return TRUE;
        case WM_MOUSEWHEEL:
            out("wheel %d %lu", GET_WHEEL_DELTA_WPARAM(wparam), static_cast<unsigned long>(GetMessageTime()));
            return 0;
        case kFront: out("front %d", SetForegroundWindow(hwnd) ? 1 : 0); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

DWORD WINAPI read_commands(void*) {
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "front", 5) == 0) {
            PostMessageW(g_window, kFront, 0, 0);
        } else if (std::strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    PostMessageW(g_window, WM_CLOSE, 0, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    InitializeCriticalSection(&g_out);
    const std::string title = argc > 1 ? argv[1] : "StarCitizen";
    std::wstring wtitle(title.begin(), title.end());

    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"StandInGame";
    RegisterClassW(&wc);
    g_window = CreateWindowExW(0, wc.lpszClassName, wtitle.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                               300, nullptr, nullptr, wc.hInstance, nullptr);
    if (g_window == nullptr) {
        out("error CreateWindowExW %lu", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    ShowWindow(g_window, SW_SHOW);
    UpdateWindow(g_window);
    SetForegroundWindow(g_window);
    out("window %llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(g_window)));
    CloseHandle(CreateThread(nullptr, 0, read_commands, nullptr, 0, nullptr));

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
