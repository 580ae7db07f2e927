#include "desktop.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/standin_game.hpp"

namespace qorvex::wintest {

namespace {

std::filesystem::path this_program() {
    wchar_t buffer[2048];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 2048);
    return std::filesystem::path(std::wstring(buffer, n));
}

std::wstring widen(std::string_view s) { return std::wstring(s.begin(), s.end()); }

// The command line of one program and its arguments, each quoted.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) line += L" \"" + widen(a) + L"\"";
    return line;
}

std::atomic<int> g_counter{0};

}  // namespace

std::vector<KeyRecord> key_records(const std::vector<Record>& records) {
    std::vector<KeyRecord> keys;
    for (const auto& r : records) {
        if (r.kind != "key" || r.words.size() < 5) continue;
        keys.push_back(KeyRecord{.down = r.words[1] == "down",
                                 .scan = static_cast<unsigned>(std::stoul(r.words[2])),
                                 .extended = r.words[3] == "1",
                                 .ms = std::stoul(r.words[4])});
    }
    return keys;
}

TempFolder::TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("velket-win-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++g_counter));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<StandInGame> StandInGame::start(const std::filesystem::path& game_folder, std::wstring_view exe_name) {
    std::unique_ptr<StandInGame> game(new StandInGame);
    std::filesystem::create_directories(game_folder / "Bin64");
    const auto profile = game_folder / "user" / "client" / "0" / "Profiles" / "default";
    std::filesystem::create_directories(profile);
    std::ofstream(profile / "actionmaps.xml", std::ios::binary) << test::kStandInActionmaps;
    game->exe_ = game_folder / "Bin64" / std::filesystem::path(std::wstring(exe_name));
    std::filesystem::copy_file(this_program().parent_path() / "StarCitizen.exe", game->exe_,
                               std::filesystem::copy_options::overwrite_existing);
    game->title_ = "standin-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++g_counter);

    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &game->in_, &sa, 0) || !CreatePipe(&game->out_, &child_out, &sa, 0)) {
        ADD_FAILURE() << "CreatePipe " << GetLastError();
        return nullptr;
    }
    SetHandleInformation(game->in_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(game->out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring cmd = command_line(game->exe_.wstring(), {game->title_});
    BOOL ok = CreateProcessW(game->exe_.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!ok) {
        ADD_FAILURE() << "CreateProcessW " << GetLastError();
        return nullptr;
    }
    CloseHandle(pi.hThread);
    game->process_ = pi.hProcess;
    game->pid_ = pi.dwProcessId;
    game->reader_ = std::thread([g = game.get()] { g->read_loop(); });
    if (!game->wait([](const auto& r) { return !r.empty() && r.front().kind == "window"; }, Millis(20000))) {
        ADD_FAILURE() << "the stand-in game did not open its window";
        return nullptr;
    }
    auto first = game->records().front();
    game->window_ = reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::stoull(first.words.at(1), nullptr, 16)));
    game->clear();
    return game;
}

StandInGame::~StandInGame() {
    command("quit");
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 5000);
    }
    if (in_ != nullptr) CloseHandle(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) CloseHandle(out_);
    if (process_ != nullptr) CloseHandle(process_);
}

void StandInGame::read_loop() {
    std::string pending;
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(out_, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        pending.append(buffer, n);
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Record r;
            r.line = line;
            std::istringstream in(line);
            for (std::string w; in >> w;) r.words.push_back(w);
            if (!r.words.empty()) r.kind = r.words.front();
            {
                std::lock_guard lock(mu_);
                records_.push_back(std::move(r));
            }
            cv_.notify_all();
        }
    }
}

bool StandInGame::command(std::string_view line) {
    if (in_ == nullptr) return false;
    std::string text(line);
    text += "\n";
    DWORD written = 0;
    return WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

bool StandInGame::bring_to_front() {
    const auto before = records().size();
    if (!command("front")) return false;
    bool answered = wait(
        [&](const auto& r) {
            for (std::size_t i = before; i < r.size(); ++i) {
                if (r[i].kind == "front") return true;
            }
            return false;
        },
        Millis(5000));
    return answered && wait_until([&] { return GetForegroundWindow() == window_; }, Millis(5000));
}

void StandInGame::put_cursor_over() {
    RECT rect{};
    GetWindowRect(window_, &rect);
    SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
}

std::vector<Record> StandInGame::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

void StandInGame::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

bool StandInGame::wait(const std::function<bool(const std::vector<Record>&)>& pred, Millis timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(records_); });
}

bool StandInGame::wait_count(std::string_view kind, std::size_t n, Millis timeout) const {
    return wait(
        [&](const auto& records) {
            std::size_t count = 0;
            for (const auto& r : records) count += r.kind == kind;
            return count >= n;
        },
        timeout);
}

OtherWindow::OtherWindow() {
    std::promise<HWND> made;
    auto future = made.get_future();
    thread_ = std::thread([this, &made] {
        thread_id_ = GetCurrentThreadId();
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelketOtherWindow";
        RegisterClassW(&wc);
        HWND w = CreateWindowExW(0, wc.lpszClassName, L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 600, 100, 300, 200,
                                 nullptr, nullptr, wc.hInstance, nullptr);
        made.set_value(w);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_APP) {
                SetForegroundWindow(w);
                continue;
            }
            if (msg.message == WM_KEYDOWN || msg.message == WM_KEYUP || msg.message == WM_SYSKEYDOWN ||
                msg.message == WM_SYSKEYUP) {
                std::lock_guard lock(mu_);
                keys_.push_back(KeyRecord{msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN,
                                          static_cast<unsigned>((msg.lParam >> 16) & 0xFF),
                                          ((msg.lParam >> 24) & 1) != 0, static_cast<unsigned long>(msg.time)});
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        DestroyWindow(w);
    });
    window_ = future.get();
}

OtherWindow::~OtherWindow() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
}

std::vector<KeyRecord> OtherWindow::keys() const {
    std::lock_guard lock(mu_);
    return keys_;
}

bool OtherWindow::bring_to_front() {
    PostThreadMessageW(thread_id_, WM_APP, 0, 0);
    return wait_until([&] { return GetForegroundWindow() == window_; }, Millis(5000));
}

bool xdotool(const std::vector<std::string>& args) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring program = L"Z:\\usr\\bin\\xdotool";
    std::wstring cmd = command_line(program, args);
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool type_into(const StandInGame& game, const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"search", "--name", "^" + game.title() + "$", "windowfocus", "--sync", "%1"};
    args.insert(args.end(), keys.begin(), keys.end());
    return xdotool(args);
}

bool wait_until(const std::function<bool()>& pred, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(10);
    }
    return true;
}

}  // namespace qorvex::wintest
