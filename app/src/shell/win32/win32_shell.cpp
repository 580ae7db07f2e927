#include "shell/win32/win32_shell.hpp"

#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/io_error.hpp"
#include "common/thread_name.hpp"
#include "common/wide_text.hpp"
#include "main/tray.hpp"
#include "shell/win32/win32_names.hpp"

namespace velket::shell::win32 {

namespace {

// Posted to the window "main" once the web view stands: run the set-up step.
constexpr UINT kRunSetupMessage = WM_APP + 2;
// Posted to the window "main" once the old web view folder is gone (or could
// not be removed in full).
constexpr UINT kOldCacheGoneMessage = WM_APP + 3;
// The executable's icon group (velket.rc).
constexpr WORD kIconResource = 1;
// The tray window's timer that tries a refused icon again.
constexpr UINT_PTR kTrayRetryTimer = 1;
// The most a second start's hand-over may carry: its arguments and folder.
constexpr DWORD kHandOverLimit = 64 * 1024;

// The executable's icon at `size` pixels; null when it cannot be loaded.
HICON program_icon(int size) {
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, 0));
}

// The small (tray, title bar) or large (task switcher) icon size at a DPI.
int icon_size(bool small, UINT dpi) { return GetSystemMetricsForDpi(small ? SM_CXSMICON : SM_CXICON, dpi); }

std::string os_error_text(DWORD code) { return qorvex::IoError::from_os(static_cast<int>(code)).message(); }

std::vector<std::string> command_line_args() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (argv == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(qorvex::wide_to_utf8_lossy(argv[i]));
    LocalFree(argv);
    return args;
}

std::string working_folder() {
    std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
    dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
    return qorvex::wide_to_utf8_lossy(dir);
}

// The signed-in user's SID as text, so that the guard is the user's own.
std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    std::wstring text;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// Hands a second start's command line to the running instance. Its message
// window comes right after its mutex, so a short wait finds it; the answer
// comes once its main thread is free (its set-up step may hold it a while).
// Nothing here can fail the second start.
void hand_over(const std::wstring& identifier, const std::vector<std::string>& args, const std::string& cwd) {
    HWND target = nullptr;
    for (int tries = 0; tries < 100 && target == nullptr; ++tries) {
        target = FindWindowExW(HWND_MESSAGE, nullptr, kInstanceClass, identifier.c_str());
        if (target == nullptr) Sleep(50);
    }
    if (target == nullptr) return;
    DWORD pid = 0;
    GetWindowThreadProcessId(target, &pid);
    // The running instance may then bring its window to the front.
    AllowSetForegroundWindow(pid);
    nlohmann::json message = {{"args", args}, {"cwd", cwd}};
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    COPYDATASTRUCT data{kHandOverTag, static_cast<DWORD>(text.size()), text.data()};
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG | SMTO_BLOCK, 10000,
                        &answer);
}

std::pair<std::vector<std::string>, std::string> read_hand_over(const COPYDATASTRUCT& data) {
    std::vector<std::string> args;
    std::string cwd;
    std::string_view text(static_cast<const char*>(data.lpData), data.lpData != nullptr ? data.cbData : 0);
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_object()) {
        if (auto it = message.find("args"); it != message.end() && it->is_array()) {
            for (const auto& arg : *it) {
                if (arg.is_string()) args.push_back(arg.get<std::string>());
            }
        }
        if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
    }
    return {std::move(args), std::move(cwd)};
}

// An icon's pixels as RGBA.
std::optional<Icon> icon_pixels(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return std::nullopt;
    std::optional<Icon> result;
    BITMAP bitmap{};
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap) {
        Icon pixels;
        pixels.width = bitmap.bmWidth;
        pixels.height = bitmap.bmHeight;
        pixels.rgba.resize(static_cast<std::size_t>(pixels.width) * pixels.height * 4);
        BITMAPINFO format{};
        format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        format.bmiHeader.biWidth = pixels.width;
        format.bmiHeader.biHeight = -pixels.height;  // rows top to bottom
        format.bmiHeader.biPlanes = 1;
        format.bmiHeader.biBitCount = 32;
        format.bmiHeader.biCompression = BI_RGB;
        HDC screen = GetDC(nullptr);
        int rows = GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(pixels.height), pixels.rgba.data(), &format,
                             DIB_RGB_COLORS);
        ReleaseDC(nullptr, screen);
        if (rows == pixels.height) {
            for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) std::swap(pixels.rgba[i], pixels.rgba[i + 2]);
            result = std::move(pixels);
        }
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return result;
}

// An icon made from RGBA pixels (with their alpha); null when it cannot be made.
HICON icon_from_pixels(const Icon& pixels) {
    if (pixels.width <= 0 || pixels.height <= 0 ||
        pixels.rgba.size() != static_cast<std::size_t>(pixels.width) * pixels.height * 4) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = pixels.width;
    header.bV5Height = -pixels.height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) {
        out[i] = pixels.rgba[i + 2];
        out[i + 1] = pixels.rgba[i + 1];
        out[i + 2] = pixels.rgba[i];
        out[i + 3] = pixels.rgba[i + 3];
    }
    // The mask is all zero: the alpha channel says what shows.
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>((pixels.width + 15) / 16) * 2 * pixels.height);
    HBITMAP mask = CreateBitmap(pixels.width, pixels.height, 1, 1, zeros.data());
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
    if (mask != nullptr) DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

// A path that the system takes whole, past MAX_PATH: absolute, with
// backslashes, and marked so that nothing in it is rewritten.
std::wstring long_path(const std::filesystem::path& path) {
    if (path.native().starts_with(L"\\\\?\\")) return path.native();
    std::error_code error;
    std::filesystem::path whole = std::filesystem::absolute(path, error);
    if (error) whole = path;
    std::wstring text = whole.lexically_normal().make_preferred().wstring();
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    // A folder on a share (a redirected profile) is \\server\share\….
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

bool is_gone(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A read-only file or folder cannot be removed as it is.
void make_removable(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// An entry that is not entered: a file, or a link (a junction or a symbolic
// link, to a folder or a file), which goes itself and leaves its target be.
void remove_entry(const std::wstring& path, DWORD attributes) {
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link) make_removable(path, attributes);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

// A window's outer size for a content area of logical pixels, at its DPI.
SIZE outer_size(HWND hwnd, int width, int height) {
    const UINT dpi = GetDpiForWindow(hwnd);
    RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&rect, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

class Win32Window final : public Window {
public:
    Win32Window(std::string label, HWND hwnd, PageHost& page) : label_(std::move(label)), hwnd_(hwnd), page_(page) {}

    const std::string& label() const override { return label_; }
    bool show() override {
        const bool was_minimized = IsIconic(hwnd_) != FALSE;
        ShowWindow(hwnd_, SW_SHOW);
        // Windows may make a process's first show the one its starter asked
        // for (an autostart shortcut set to "Minimized"); after a hidden
        // start that first show is the player's click, which must show it.
        if (!was_minimized && IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        // Keys go to the page, not to the empty window around it.
        page_.focus();
        return true;
    }
    bool hide() override {
        ShowWindow(hwnd_, SW_HIDE);
        return true;
    }
    bool unminimize() override {
        if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        return true;
    }
    bool set_focus() override {
        const bool front = SetForegroundWindow(hwnd_) != FALSE;
        page_.focus();
        return front;
    }

private:
    std::string label_;
    HWND hwnd_;
    PageHost& page_;
};

class Win32Shell final : public Shell {
public:
    Win32Shell(std::unique_ptr<PageHost> page, ShellSystem system)
        : page_(std::move(page)), args_(command_line_args()), tray_keeper_(system) {}

    ~Win32Shell() override {
        remove_tray_icon();
        if (menu_ != nullptr) DestroyMenu(menu_);
        if (tray_icon_ != nullptr) DestroyIcon(tray_icon_);
        for (HICON icon : window_icons_) {
            if (icon != nullptr) DestroyIcon(icon);
        }
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }

    void on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) override {
        second_instance_ = std::move(handler);
    }
    void on_setup(std::function<std::expected<void, std::string>()> hook) override { setup_ = std::move(hook); }
    void on_window_event(std::function<void(Window&, WindowEvent&)> handler) override {
        window_event_ = std::move(handler);
    }
    void on_command(std::function<std::optional<CommandAnswer>(std::string_view)> handler) override {
        command_ = std::move(handler);
    }

    std::expected<int, std::string> run(const Config& config) override {
        config_ = config;
        identifier_ = qorvex::utf8_to_wide(config.identifier);

        // The guard comes first: a second start makes no window at all.
        mutex_ = CreateMutexW(nullptr, FALSE, instance_guard_name(identifier_).c_str());
        const DWORD guard_error = GetLastError();
        switch (guard_outcome(mutex_ != nullptr, guard_error)) {
            case GuardOutcome::First: break;
            case GuardOutcome::Second: hand_over(identifier_, args_, working_folder()); return 0;
            case GuardOutcome::Failed:
                return std::unexpected("no single-instance guard: " + os_error_text(guard_error));
        }
        if (auto registered = register_classes(); !registered) return std::unexpected(registered.error());
        instance_hwnd_ = CreateWindowExW(0, kInstanceClass, identifier_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         GetModuleHandleW(nullptr), this);
        if (instance_hwnd_ == nullptr) {
            return std::unexpected("no window for a second start: " + os_error_text(GetLastError()));
        }
        // A second start from a normal process reaches this one also when it
        // runs elevated; the window answers nothing but the hand-over.
        ChangeWindowMessageFilterEx(instance_hwnd_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
        // Not shown, ever; top-level (not message-only), so that it can stand
        // in front while the tray menu shows.
        tray_hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), this);
        if (tray_hwnd_ == nullptr) return std::unexpected("no tray window: " + os_error_text(GetLastError()));
        // Also when this program runs with more rights than Explorer.
        if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(tray_hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);

        // Without a web view there is no window to make: end before set-up,
        // and say why, or the program would end unseen at every start.
        if (auto runtime = page_->check_runtime(); !runtime) {
            say_why_no_window(no_runtime_message(runtime.error()));
            return kNoWindowStatus;
        }
        // The web view wants a single-threaded apartment on this thread.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

        // The web view keeps its files in a folder of ours, never beside the
        // executable: the local application-data folder, since its cache is
        // large and of this machine (the roaming one travels with the user).
        auto data = known_folder(FOLDERID_LocalAppData, "local");
        if (!data) return kSetupFailedStatus;
        if (auto made = create_main_window(); !made) return std::unexpected(made.error());
        remove_old_web_view_folder();
        PageSite site{
            .origin = kPageOrigin,
            .start_page = config_.window.page,
            .content_security_policy = config_.content_security_policy,
            .user_data = *data / identifier_,
            .command =
                [this](std::string_view name) { return command_ ? command_(name) : std::optional<CommandAnswer>(); },
        };
        page_->create(main_hwnd_, std::move(site), [this](std::expected<void, std::string> made) {
            if (made) {
                // The window took the focus before the page existed.
                if (IsWindowVisible(main_hwnd_)) page_->focus();
                if (setup_gate_.page_ready()) PostMessageW(main_hwnd_, kRunSetupMessage, 0, 0);
            } else {
                say_why_no_window(no_web_view_message(made.error()));
                exit(kNoWindowStatus);
            }
        });

        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        remove_tray_icon();
        return exit_status_.value_or(0);
    }

    std::vector<std::string> args() const override { return args_; }

    std::expected<std::filesystem::path, std::string> data_dir() const override {
        auto roaming = known_folder(FOLDERID_RoamingAppData, "roaming");
        if (!roaming) return roaming;
        return *roaming / identifier_;
    }

    void store_running(std::shared_ptr<const Running> running) override {
        if (!running_) running_ = std::move(running);
    }
    std::shared_ptr<const Running> running() const override { return running_; }

    // The executable's icon at the size the tray shows. The tray itself
    // loads it again for its DPI (load_tray_icon).
    std::optional<Icon> default_icon() const override {
        HICON icon = program_icon(icon_size(true, tray_dpi()));
        if (icon == nullptr) return std::nullopt;
        auto pixels = icon_pixels(icon);
        DestroyIcon(icon);
        return pixels;
    }

    std::expected<void, std::string> build_tray(TrayConfig tray) override {
        HMENU menu = CreatePopupMenu();
        if (menu == nullptr) return std::unexpected("no tray menu: " + os_error_text(GetLastError()));
        for (std::size_t i = 0; i < tray.menu.size(); ++i) {
            const MenuEntry& entry = tray.menu[i];
            const BOOL added = entry.separator
                                   ? AppendMenuW(menu, MF_SEPARATOR, 0, nullptr)
                                   : AppendMenuW(menu, MF_STRING, i + 1, qorvex::utf8_to_wide(entry.text).c_str());
            if (!added) {
                std::string error = "no tray menu item: " + os_error_text(GetLastError());
                DestroyMenu(menu);
                return std::unexpected(error);
            }
        }
        tray_ = std::move(tray);
        menu_ = menu;
        load_tray_icon(tray_dpi());
        follow_tray(tray_keeper_.add(full_tray_data()));
        return {};
    }

    Window* window(std::string_view label) override {
        if (window_ && window_->label() == label) return window_.get();
        return nullptr;
    }

    void exit(int status) override {
        if (!exit_status_) exit_status_ = status;
        PostQuitMessage(0);
    }

private:
    // The program ends before set-up without a window: it says why, or it
    // would end unseen at every start. Waits for the player's OK.
    void say_why_no_window(const std::wstring& text) const {
        MessageBoxW(nullptr, text.c_str(), qorvex::utf8_to_wide(config_.window.title).c_str(),
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }

    static std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id, const char* what) {
        PWSTR folder = nullptr;
        HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
        if (FAILED(result)) {
            CoTaskMemFree(folder);
            return std::unexpected(
                fmt::format("no {} application-data folder ({:#010x})", what, static_cast<std::uint32_t>(result)));
        }
        std::filesystem::path path(folder);
        CoTaskMemFree(folder);
        return path;
    }

    std::expected<void, std::string> register_classes() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW hand_over_class{};
        hand_over_class.cbSize = sizeof hand_over_class;
        hand_over_class.lpfnWndProc = &Win32Shell::instance_proc;
        hand_over_class.hInstance = instance;
        hand_over_class.lpszClassName = kInstanceClass;
        if (!RegisterClassExW(&hand_over_class))
            return std::unexpected("no window class: " + os_error_text(GetLastError()));

        WNDCLASSEXW tray_class{};
        tray_class.cbSize = sizeof tray_class;
        tray_class.lpfnWndProc = &Win32Shell::tray_proc;
        tray_class.hInstance = instance;
        tray_class.lpszClassName = kTrayClass;
        if (!RegisterClassExW(&tray_class)) return std::unexpected("no window class: " + os_error_text(GetLastError()));

        WNDCLASSEXW main_class{};
        main_class.cbSize = sizeof main_class;
        main_class.style = CS_HREDRAW | CS_VREDRAW;
        main_class.lpfnWndProc = &Win32Shell::main_proc;
        main_class.hInstance = instance;
        main_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
        // The page's ground colour, so that nothing flashes white before it loads.
        main_class.hbrBackground = CreateSolidBrush(RGB(0x0a, 0x12, 0x19));
        main_class.lpszClassName = kMainClass;
        if (!RegisterClassExW(&main_class)) return std::unexpected("no window class: " + os_error_text(GetLastError()));
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        return {};
    }

    std::expected<void, std::string> create_main_window() {
        const WindowConfig& wc = config_.window;
        HWND hwnd = CreateWindowExW(0, kMainClass, qorvex::utf8_to_wide(wc.title).c_str(), WS_OVERLAPPEDWINDOW,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), this);
        if (hwnd == nullptr) return std::unexpected("no window: " + os_error_text(GetLastError()));
        main_hwnd_ = hwnd;
        set_window_icons(GetDpiForWindow(hwnd));

        // The size is for the DPI of the monitor the window is on.
        const SIZE size = outer_size(hwnd, wc.width, wc.height);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
        const RECT& work = monitor.rcWork;
        int x = work.left;
        int y = work.top;
        if (wc.centered) {
            x = std::max<int>(work.left, work.left + (work.right - work.left - size.cx) / 2);
            y = std::max<int>(work.top, work.top + (work.bottom - work.top - size.cy) / 2);
        }
        SetWindowPos(hwnd, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);

        window_ = std::make_unique<Win32Window>(wc.label, hwnd, *page_);
        // A start at sign-in with "--hidden" stays out of sight: the window
        // first shows when the player asks for it.
        if (shows_window_at_start(args_)) {
            ShowWindow(hwnd, SW_SHOWNORMAL);
            UpdateWindow(hwnd);
            SetForegroundWindow(hwnd);
        }
        return {};
    }

    // Earlier builds kept the web view's folder inside the roaming data
    // folder; nothing uses it now. The set-up step would narrow the ACL of
    // every file in it, so it goes first, on a thread of its own: the window
    // and the web view do not wait for it, the set-up step does.
    void remove_old_web_view_folder() {
        auto data = data_dir();
        const std::filesystem::path old = data ? old_web_view_folder(*data) : std::filesystem::path();
        if (old.empty() || GetFileAttributesW(old.c_str()) == INVALID_FILE_ATTRIBUTES) {
            old_cache_gone();
            return;
        }
        std::thread remover([old, hwnd = main_hwnd_] {
            remove_folder(old);
            PostMessageW(hwnd, kOldCacheGoneMessage, 0, 0);
        });
        qorvex::set_thread_name(remover, "velket-old-cache");
        remover.detach();
    }

    void old_cache_gone() {
        if (setup_gate_.old_cache_gone()) PostMessageW(main_hwnd_, kRunSetupMessage, 0, 0);
    }

    void run_setup() {
        auto done = setup_ ? setup_() : std::expected<void, std::string>{};
        if (!done) {
            exit(kSetupFailedStatus);
            return;
        }
        page_->load();
    }

    // --- icons for the DPI they are shown at ---

    // The DPI of the notification area: that of the primary monitor, where
    // the hidden tray window stands.
    UINT tray_dpi() const {
        const UINT dpi = tray_hwnd_ != nullptr ? GetDpiForWindow(tray_hwnd_) : 0;
        return dpi != 0 ? dpi : GetDpiForSystem();
    }

    // The tray's image: the program's icon when the program asked for its
    // default icon (loaded for the DPI, not scaled from the start's size),
    // else the pixels it gave.
    void load_tray_icon(UINT dpi) {
        if (!tray_.icon) return;
        HICON icon = program_icon(icon_size(true, dpi));
        if (icon == nullptr) icon = icon_from_pixels(*tray_.icon);
        if (icon == nullptr) return;
        if (tray_icon_ != nullptr) DestroyIcon(tray_icon_);
        tray_icon_ = icon;
    }

    void set_window_icons(UINT dpi) {
        const std::array<WPARAM, 2> kinds{ICON_SMALL, ICON_BIG};
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            HICON icon = program_icon(icon_size(kinds[i] == ICON_SMALL, dpi));
            if (icon == nullptr) continue;
            SendMessageW(main_hwnd_, WM_SETICON, kinds[i], reinterpret_cast<LPARAM>(icon));
            if (window_icons_[i] != nullptr) DestroyIcon(window_icons_[i]);
            window_icons_[i] = icon;
        }
    }

    // --- the tray icon ---

    // What names the icon.
    NOTIFYICONDATAW tray_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = tray_hwnd_;
        data.uID = kTrayIconNumber;
        return data;
    }

    // All that the icon is: its messages, tooltip and image.
    NOTIFYICONDATAW full_tray_data() const {
        NOTIFYICONDATAW data = tray_data();
        data.uFlags = NIF_MESSAGE | NIF_TIP | (tray_icon_ != nullptr ? NIF_ICON : 0);
        data.uCallbackMessage = kTrayMessage;
        data.hIcon = tray_icon_;
        const std::wstring tip = qorvex::utf8_to_wide(tray_.tooltip);
        tip.copy(data.szTip, std::size(data.szTip) - 1);
        return data;
    }

    // Before Explorer's taskbar exists, or while it is too busy to answer
    // (a start at sign-in), the icon cannot be added yet. The service runs
    // meanwhile: the icon is tried again every second for a while, and added
    // whenever the taskbar announces itself.
    void follow_tray(bool try_again) {
        if (try_again) {
            SetTimer(tray_hwnd_, kTrayRetryTimer, static_cast<UINT>(kTrayRetryInterval.count()), nullptr);
        } else {
            KillTimer(tray_hwnd_, kTrayRetryTimer);
        }
    }

    // A new image for the icon that is there (a DPI change); one that is
    // still being tried gets it with its next try.
    void update_tray_icon(UINT dpi) {
        load_tray_icon(dpi);
        if (tray_icon_ == nullptr) return;
        NOTIFYICONDATAW data = tray_data();
        data.uFlags = NIF_ICON;
        data.hIcon = tray_icon_;
        tray_keeper_.update(data);
    }

    void remove_tray_icon() {
        if (tray_hwnd_ != nullptr) KillTimer(tray_hwnd_, kTrayRetryTimer);
        tray_keeper_.remove(tray_data());
    }

    void on_tray_message(UINT mouse) {
        using E = TrayIconEvent;
        TrayIconEvent event;
        event.id = tray_.id;
        POINT at{};
        GetCursorPos(&at);
        event.x = at.x;
        event.y = at.y;
        auto click = [&event](E::Kind kind, E::Button button, E::State state) {
            event.kind = kind;
            event.button = button;
            event.state = state;
        };
        switch (mouse) {
            case WM_LBUTTONDOWN: click(E::Kind::Click, E::Button::Left, E::State::Down); break;
            case WM_LBUTTONUP: click(E::Kind::Click, E::Button::Left, E::State::Up); break;
            case WM_LBUTTONDBLCLK: click(E::Kind::DoubleClick, E::Button::Left, E::State::Down); break;
            case WM_RBUTTONDOWN: click(E::Kind::Click, E::Button::Right, E::State::Down); break;
            case WM_RBUTTONUP: click(E::Kind::Click, E::Button::Right, E::State::Up); break;
            case WM_RBUTTONDBLCLK: click(E::Kind::DoubleClick, E::Button::Right, E::State::Down); break;
            case WM_MBUTTONDOWN: click(E::Kind::Click, E::Button::Middle, E::State::Down); break;
            case WM_MBUTTONUP: click(E::Kind::Click, E::Button::Middle, E::State::Up); break;
            case WM_MBUTTONDBLCLK: click(E::Kind::DoubleClick, E::Button::Middle, E::State::Down); break;
            case WM_MOUSEMOVE: event.kind = E::Kind::Move; break;
            default: return;
        }
        if (tray_.on_icon) tray_.on_icon(event);
        if (mouse == (tray_.menu_on_left_click ? WM_LBUTTONUP : WM_RBUTTONUP)) show_tray_menu(at);
    }

    void show_tray_menu(POINT at) {
        if (menu_ == nullptr) return;
        // The menu closes on a click elsewhere only while its owner is in
        // front; the empty message afterwards lets the next click through.
        // The owner is the hidden tray window: the window "main" stays where
        // it is, also when it is shown behind others.
        SetForegroundWindow(tray_hwnd_);
        const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        const UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | align;
        const auto chosen = static_cast<std::size_t>(TrackPopupMenu(menu_, flags, at.x, at.y, 0, tray_hwnd_, nullptr));
        PostMessageW(tray_hwnd_, WM_NULL, 0, 0);
        if (chosen >= 1 && chosen <= tray_.menu.size() && tray_.on_menu) tray_.on_menu(tray_.menu[chosen - 1].id);
    }

    // --- window procedures ---

    static Win32Shell* self_of(HWND hwnd, UINT message, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<Win32Shell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
            return self;
        }
        return reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }

    static LRESULT CALLBACK instance_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        Win32Shell* self = self_of(hwnd, message, lparam);
        if (self != nullptr && message == WM_COPYDATA) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (data == nullptr || data->dwData != kHandOverTag || data->cbData > kHandOverLimit) return FALSE;
            auto [args, cwd] = read_hand_over(*data);
            if (self->second_instance_) self->second_instance_(std::move(args), std::move(cwd));
            return TRUE;
        }
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }

    static LRESULT CALLBACK tray_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        Win32Shell* self = self_of(hwnd, message, lparam);
        if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
        if (message == self->taskbar_created_ && message != 0) {
            // Explorer started (again): the icon is gone with the old taskbar,
            // whose DPI may have changed meanwhile. Explorer also announces
            // itself without having lost the icon: it is taken away first,
            // or adding it again would be refused.
            if (self->menu_ != nullptr) {
                self->load_tray_icon(self->tray_dpi());
                self->follow_tray(self->tray_keeper_.taskbar_created(self->full_tray_data()));
            }
            return 0;
        }
        switch (message) {
            case kTrayMessage:
                if (LOWORD(wparam) == kTrayIconNumber) self->on_tray_message(LOWORD(lparam));
                return 0;
            case WM_TIMER:
                if (wparam == kTrayRetryTimer) self->follow_tray(self->tray_keeper_.retry(self->full_tray_data()));
                return 0;
            case WM_DPICHANGED: self->update_tray_icon(LOWORD(wparam)); return 0;
            default: return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    static LRESULT CALLBACK main_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        Win32Shell* self = self_of(hwnd, message, lparam);
        if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
        switch (message) {
            case kRunSetupMessage: self->run_setup(); return 0;
            case kOldCacheGoneMessage: self->old_cache_gone(); return 0;
            case WM_CLOSE: {
                WindowEvent event{.kind = WindowEvent::Kind::CloseRequested};
                if (self->window_event_ && self->window_) self->window_event_(*self->window_, event);
                if (!event.close_prevented) {
                    self->window_.reset();
                    DestroyWindow(hwnd);
                }
                return 0;
            }
            case WM_SIZE: {
                RECT client{};
                GetClientRect(hwnd, &client);
                self->page_->fit(client);
                self->page_->set_visible(wparam != SIZE_MINIMIZED && IsWindowVisible(hwnd));
                return 0;
            }
            case WM_SHOWWINDOW:
                // Sent before the change; lParam 0: by ShowWindow, not by an
                // owner being minimised.
                if (lparam == 0) self->page_->set_visible(wparam != FALSE && !IsIconic(hwnd));
                return DefWindowProcW(hwnd, message, wparam, lparam);
            case WM_MOVE: self->page_->moved(); return 0;
            case WM_SETFOCUS: self->page_->focus(); return 0;
            case WM_GETMINMAXINFO: {
                if (self->config_.window.min_width > 0 || self->config_.window.min_height > 0) {
                    const SIZE min = outer_size(hwnd, self->config_.window.min_width, self->config_.window.min_height);
                    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                    info->ptMinTrackSize = POINT{min.cx, min.cy};
                }
                return 0;
            }
            case WM_DPICHANGED: {
                const auto* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                self->set_window_icons(LOWORD(wparam));
                return 0;
            }
            default: return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    std::unique_ptr<PageHost> page_;
    std::vector<std::string> args_;
    Config config_;
    std::wstring identifier_;
    std::function<void(std::vector<std::string>, std::string)> second_instance_;
    std::function<std::expected<void, std::string>()> setup_;
    std::function<void(Window&, WindowEvent&)> window_event_;
    std::function<std::optional<CommandAnswer>(std::string_view)> command_;

    HANDLE mutex_ = nullptr;
    HWND instance_hwnd_ = nullptr;
    HWND main_hwnd_ = nullptr;
    HWND tray_hwnd_ = nullptr;
    UINT taskbar_created_ = 0;
    std::array<HICON, 2> window_icons_{};  // small, big
    SetupGate setup_gate_;
    std::unique_ptr<Win32Window> window_;
    TrayConfig tray_;
    TrayIconKeeper tray_keeper_;
    HMENU menu_ = nullptr;
    HICON tray_icon_ = nullptr;
    std::shared_ptr<const Running> running_;
    std::optional<int> exit_status_;
};

}  // namespace

std::wstring instance_guard_name(const std::wstring& identifier) {
    return L"Local\\" + identifier + L".instance." + user_sid();
}

GuardOutcome guard_outcome(bool made, DWORD error) {
    if (made) return error == ERROR_ALREADY_EXISTS ? GuardOutcome::Second : GuardOutcome::First;
    // The guard exists but its access list keeps us out: the first copy
    // runs with other rights (elevated).
    return error == ERROR_ACCESS_DENIED ? GuardOutcome::Second : GuardOutcome::Failed;
}

bool TrayIconKeeper::add(NOTIFYICONDATAW data) {
    tried_ = true;
    retries_left_ = kTrayRetries;
    present_ = call(NIM_ADD, data);
    return !present_;
}

bool TrayIconKeeper::retry(NOTIFYICONDATAW data) {
    if (present_ || retries_left_ <= 0) return false;
    --retries_left_;
    present_ = call(NIM_MODIFY, data) || call(NIM_ADD, data);
    return !present_ && retries_left_ > 0;
}

void TrayIconKeeper::update(NOTIFYICONDATAW data) {
    if (present_) call(NIM_MODIFY, data);
}

void TrayIconKeeper::remove(NOTIFYICONDATAW data) {
    retries_left_ = 0;
    if (!tried_) return;
    call(NIM_DELETE, data);
    tried_ = false;
    present_ = false;
}

bool TrayIconKeeper::taskbar_created(NOTIFYICONDATAW data) {
    // An icon that Explorer kept refuses to be added again: away with it first.
    NOTIFYICONDATAW name{};
    name.cbSize = data.cbSize;
    name.hWnd = data.hWnd;
    name.uID = data.uID;
    tried_ = true;
    remove(name);
    return add(data);
}

std::filesystem::path old_web_view_folder(const std::filesystem::path& data_dir) { return data_dir / L"WebView2"; }

bool remove_folder(const std::filesystem::path& folder) {
    const std::wstring root = long_path(folder);
    const DWORD attributes = GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return is_gone(root);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        remove_entry(root, attributes);
        return is_gone(root);
    }
    // Depth first without recursion (a deep tree must not exhaust the
    // stack): a folder is emptied, then its subfolders are, then it goes.
    struct Folder {
        std::wstring path;
        DWORD attributes;
        bool listed;
    };
    std::vector<Folder> folders{{root, attributes, false}};
    while (!folders.empty()) {
        if (folders.back().listed) {
            make_removable(folders.back().path, folders.back().attributes);
            RemoveDirectoryW(folders.back().path.c_str());
            folders.pop_back();
            continue;
        }
        folders.back().listed = true;
        const std::wstring path = folders.back().path;
        WIN32_FIND_DATAW found{};
        HANDLE search =
            FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring entry = path + L"\\" + found.cFileName;
            const DWORD kind = found.dwFileAttributes;
            if ((kind & FILE_ATTRIBUTE_DIRECTORY) != 0 && (kind & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                folders.push_back({std::move(entry), kind, false});
            } else {
                remove_entry(entry, kind);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return is_gone(root);
}

namespace {

// What both messages about the missing window say: the consequence, and
// where the runtime comes from.
constexpr const char* kNoStartText = "Velket does not start without it, so your tablets cannot reach this PC.";
constexpr const char* kBootstrapperText =
    "get the Evergreen Bootstrapper from Microsoft's page https://developer.microsoft.com/microsoft-edge/webview2/ "
    "and run it";

}  // namespace

std::wstring no_runtime_message(const std::string& reason) {
    return qorvex::utf8_to_wide(fmt::format(
        "Drevmoor Velket shows its window with the Microsoft Edge WebView2 Runtime, which this PC does not have. "
        "{}\n\n"
        "The runtime comes from Microsoft: Windows 11 has it, and Microsoft Edge's updates bring it. To install it, "
        "{}, then start Drevmoor Velket again.\n\n({})",
        kNoStartText, kBootstrapperText, reason));
}

std::wstring no_web_view_message(const std::string& reason) {
    return qorvex::utf8_to_wide(fmt::format(
        "Drevmoor Velket could not make its window with the Microsoft Edge WebView2 Runtime. {}\n\n"
        "Start Drevmoor Velket again. If this comes at every start, repair or reinstall the runtime: {}.\n\n({})",
        kNoStartText, kBootstrapperText, reason));
}

bool shows_window_at_start(std::span<const std::string> args) { return !velket::started_hidden(args); }

std::unique_ptr<Shell> make_win32_shell(std::unique_ptr<PageHost> page, ShellSystem system) {
    return std::make_unique<Win32Shell>(std::move(page), system);
}

}  // namespace velket::shell::win32
