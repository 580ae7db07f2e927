#pragma once
// The Windows tests' view of the desktop: the stand-in game (a copy of
// programs/StarCitizen.cpp placed as <game folder>\Bin64\<name>), a window of
// the test's own to take the front from it, and real key strokes typed into
// the X display through xdotool.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorvex::wintest {

using Millis = std::chrono::milliseconds;

// One line the stand-in printed, split into words.
struct Record {
    std::string kind;  // "key", "button", "wheel", ...
    std::vector<std::string> words;
    std::string line;
};

// A key message the stand-in received.
struct KeyRecord {
    bool down = false;
    unsigned scan = 0;
    bool extended = false;
    unsigned long ms = 0;  // GetMessageTime
};

std::vector<KeyRecord> key_records(const std::vector<Record>& records);

// A fresh folder below the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class StandInGame {
public:
    // Copies the stand-in to <folder>\Bin64\<exe_name> beside a keybind file
    // of ours and starts it; it puts its window in front. Fails the calling
    // test (and gives null) when it does not come up.
    static std::unique_ptr<StandInGame> start(const std::filesystem::path& game_folder,
                                              std::wstring_view exe_name = L"StarCitizen.exe");
    ~StandInGame();  // quits it, killing it when it does not end
    StandInGame(const StandInGame&) = delete;
    StandInGame& operator=(const StandInGame&) = delete;

    HWND window() const { return window_; }
    const std::string& title() const { return title_; }
    DWORD pid() const { return pid_; }
    const std::filesystem::path& exe() const { return exe_; }

    // Puts its window in front from inside the stand-in; true when the system
    // says it did.
    bool bring_to_front();
    // Moves the mouse cursor over the middle of its window.
    void put_cursor_over();

    std::vector<Record> records() const;
    void clear();
    // Waits until pred holds for the records so far.
    bool wait(const std::function<bool(const std::vector<Record>&)>& pred, Millis timeout) const;
    // Waits until n records of `kind` arrived.
    bool wait_count(std::string_view kind, std::size_t n, Millis timeout) const;

private:
    StandInGame() = default;
    void read_loop();
    bool command(std::string_view line);

    std::filesystem::path exe_;
    std::string title_;
    HWND window_ = nullptr;
    DWORD pid_ = 0;
    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr;
    HANDLE out_ = nullptr;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Record> records_;
};

// A plain window of the test process on a thread of its own, put in front on
// request, so that the game is not. It keeps the key messages it receives.
class OtherWindow {
public:
    OtherWindow();
    ~OtherWindow();
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;

    bool bring_to_front();
    HWND window() const { return window_; }
    std::vector<KeyRecord> keys() const;

private:
    std::thread thread_;
    HWND window_ = nullptr;
    DWORD thread_id_ = 0;
    mutable std::mutex mu_;
    std::vector<KeyRecord> keys_;
};

// Runs xdotool (the Linux program, which Wine starts as it is) with these
// arguments. Wine gives no reliable exit status for it, so callers wait for
// the effect; commands chained in one call run in order.
bool xdotool(const std::vector<std::string>& args);

// Types keys into the stand-in's window as the player would: focuses its X
// window, then the xdotool key command with `keys`, e.g. {"key", "F5"} or
// {"keydown", "F5", "sleep", "1", "keyup", "F5"}.
bool type_into(const StandInGame& game, const std::vector<std::string>& keys);

// Waits until pred() holds, polling.
bool wait_until(const std::function<bool()>& pred, Millis timeout);

}  // namespace qorvex::wintest
