// The shell of the Windows tests: the real Win32 shell with a stand-in for
// the web view, which has no runtime under Wine. The stand-in is a plain
// child window; a test sends it what the bridge script would post (the JSON of
// a call, by WM_COPYDATA), it answers through the same code that answers the
// web view and shows the answer as its text, which the test reads back.
//
// The tray's system calls go through a stand-in as well, steered by the
// environment: VELKET_TEST_TRAY_REFUSALS refuses that many first NIM_ADD
// calls (a busy Explorer), and VELKET_TEST_TRAY_RECORD names a file that
// gets one line per call: "add ok 16" (the call, its outcome, the icon's
// width in pixels, 0 without icon). VELKET_TEST_PAGE_FAILS makes the page
// fail to be made, with its value as the reason.
// Built only into velket-test-shell.exe, never into velket.exe.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/wide_text.hpp"
#include "shell/win32/page_host.hpp"
#include "shell/win32/win32_shell.hpp"
#include "system/system.hpp"
#include "win/test_names.hpp"

namespace velket::shell::win32 {

namespace {

class TestPageHost final : public PageHost {
public:
    std::expected<void, std::string> check_runtime() override { return {}; }

    void create(HWND window, PageSite site, std::function<void(std::expected<void, std::string>)> done) override {
        site_ = std::move(site);
        if (const char* failure = std::getenv("VELKET_TEST_PAGE_FAILS")) {
            done(std::unexpected(std::string(failure)));
            return;
        }
        WNDCLASSEXW page_class{};
        page_class.cbSize = sizeof page_class;
        page_class.lpfnWndProc = &TestPageHost::page_proc;
        page_class.hInstance = GetModuleHandleW(nullptr);
        page_class.hbrBackground = CreateSolidBrush(RGB(0x16, 0x29, 0x2f));
        page_class.lpszClassName = kTestPageClass;
        RegisterClassExW(&page_class);
        RECT bounds{};
        GetClientRect(window, &bounds);
        page_ = CreateWindowExW(0, kTestPageClass, L"Test page: waiting for the set-up step", WS_CHILD | WS_VISIBLE, 0,
                                0, bounds.right, bounds.bottom, window, nullptr, GetModuleHandleW(nullptr), this);
        if (page_ != nullptr) set_visible(visible_);
        done(page_ != nullptr ? std::expected<void, std::string>{}
                              : std::unexpected(std::string("no test page window")));
    }

    void load() override {
        auto index = page_file(site_.start_page);
        std::string text = "Test page: " + site_.start_page + " " +
                           (index ? std::to_string(index->size()) + " bytes" : std::string("missing")) + ", bridge " +
                           std::to_string(bridge_script().size()) + " bytes";
        SetWindowTextW(page_, qorvex::utf8_to_wide(text).c_str());
        InvalidateRect(page_, nullptr, TRUE);
    }

    void fit(const RECT& bounds) override {
        if (page_ != nullptr)
            MoveWindow(page_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    }

    void focus() override {
        if (page_ != nullptr) SetFocus(page_);
    }

    // Shown to the driver as window properties of the stand-in page.
    // Like the web view, the stand-in takes a word given before it exists.
    void set_visible(bool visible) override {
        visible_ = visible;
        if (page_ != nullptr) SetPropW(page_, kTestPageVisibleProp, reinterpret_cast<HANDLE>(visible ? 2 : 1));
    }

    void moved() override {
        if (page_ == nullptr) return;
        const auto moves = reinterpret_cast<std::uintptr_t>(GetPropW(page_, kTestPageMovesProp));
        SetPropW(page_, kTestPageMovesProp, reinterpret_cast<HANDLE>(moves + 1));
    }

private:
    static LRESULT CALLBACK page_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
        }
        auto* self = reinterpret_cast<TestPageHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == WM_COPYDATA && self != nullptr) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            std::string_view call(static_cast<const char*>(data->lpData), data->cbData);
            auto answer = answer_page_message(call, self->site_.command);
            SetWindowTextW(hwnd, qorvex::utf8_to_wide(answer.value_or("(ignored)")).c_str());
            InvalidateRect(hwnd, nullptr, TRUE);
            return TRUE;
        }
        if (message == WM_PAINT) {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(hwnd, &paint);
            wchar_t text[2048];
            const int length = GetWindowTextW(hwnd, text, 2048);
            RECT area{};
            GetClientRect(hwnd, &area);
            InflateRect(&area, -12, -12);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, RGB(0xea, 0xf2, 0xf6));
            DrawTextW(dc, text, length, &area, DT_LEFT | DT_WORDBREAK);
            EndPaint(hwnd, &paint);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    PageSite site_;
    HWND page_ = nullptr;
    bool visible_ = true;
};

int icon_width(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
    BITMAP bitmap{};
    int width = 0;
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap) {
        width = bitmap.bmWidth;
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return width;
}

BOOL test_notify_icon(DWORD message, NOTIFYICONDATAW* data) {
    static int refusals = [] {
        const char* text = std::getenv("VELKET_TEST_TRAY_REFUSALS");
        return text != nullptr ? std::atoi(text) : 0;
    }();
    BOOL result = FALSE;
    if (message == NIM_ADD && refusals > 0) {
        --refusals;
    } else {
        result = Shell_NotifyIconW(message, data);
    }
    if (const char* record = std::getenv("VELKET_TEST_TRAY_RECORD")) {
        if (std::FILE* file = std::fopen(record, "ab")) {
            const char* verb = message == NIM_ADD ? "add" : message == NIM_MODIFY ? "modify" : "delete";
            std::fprintf(file, "%s %s %d\n", verb, result ? "ok" : "refused",
                         (data->uFlags & NIF_ICON) != 0 ? icon_width(data->hIcon) : 0);
            std::fclose(file);
        }
    }
    return result;
}

}  // namespace

}  // namespace velket::shell::win32

namespace velket {

std::unique_ptr<shell::Shell> make_shell(int, char**) {
    return shell::win32::make_win32_shell(std::make_unique<shell::win32::TestPageHost>(),
                                          shell::win32::ShellSystem{.notify_icon = &shell::win32::test_notify_icon});
}

}  // namespace velket
