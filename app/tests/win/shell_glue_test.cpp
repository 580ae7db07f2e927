// The Windows shell's decisions and the web view's settings, checked against
// the WebView2 SDK's header; run under Wine (no WebView2 runtime needed).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/win32/page_protocol.hpp"
#include "shell/win32/page_recovery.hpp"
#include "shell/win32/win32_names.hpp"
#include "shell/win32/win32_shell.hpp"
#include "win/test_names.hpp"

namespace velket::shell::win32 {
namespace {

TEST(PageRecoveryOf, BrowserGoneRecreatesRendererGoneReloadsTheRestWaits) {
    const struct {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        PageRecovery recovery;
    } cases[] = {
        {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, PageRecovery::Recreate},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, PageRecovery::Reload},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, PageRecovery::None},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED, PageRecovery::None},
        // A kind that a later runtime adds.
        {static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(99), PageRecovery::None},
    };
    for (const auto& c : cases) EXPECT_EQ(page_recovery(c.kind), c.recovery) << static_cast<int>(c.kind);
}

TEST(PageGround, IsThePagesBackgroundOpaque) {
    // The SDK's colour is A, R, G, B; the page's ground is #0a1219.
    EXPECT_EQ(kPageGround.A, 0xff);
    EXPECT_EQ(kPageGround.R, 0x0a);
    EXPECT_EQ(kPageGround.G, 0x12);
    EXPECT_EQ(kPageGround.B, 0x19);
}

TEST(GuardOutcomeOf, AnElevatedFirstCopyCountsAsAnotherInstance) {
    const struct {
        bool made;
        DWORD error;
        GuardOutcome outcome;
    } cases[] = {
        {true, ERROR_SUCCESS, GuardOutcome::First},
        {true, ERROR_ALREADY_EXISTS, GuardOutcome::Second},
        {false, ERROR_ACCESS_DENIED, GuardOutcome::Second},
        {false, ERROR_INVALID_HANDLE, GuardOutcome::Failed},  // a non-mutex object of that name
        {false, ERROR_NOT_ENOUGH_MEMORY, GuardOutcome::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(guard_outcome(c.made, c.error), c.outcome) << c.made << " " << c.error;
}

TEST(GuardOutcomeOf, AGuardThatRefusesUsIsReallyReportedSo) {
    // What the decision above relies on: a guard whose access list keeps
    // the caller out gives no handle and ERROR_ACCESS_DENIED.
    ClosedToAll closed;
    const std::wstring name = instance_guard_name(L"org.drevmoor.velket.glue-test");
    HANDLE first = CreateMutexW(closed.attributes(), FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    HANDLE second = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    EXPECT_EQ(guard_outcome(second != nullptr, error), GuardOutcome::Second) << error;
    if (second != nullptr) CloseHandle(second);
    CloseHandle(first);
}

TEST(AnswerPageMessage, AKeptValueIsAnsweredAsTheSameWhileItHoldsIt) {
    int polls = 0;
    std::string state = R"({"qr_svg":"<svg/>"})";
    const CommandHandler handler = [&](std::string_view name) -> std::optional<CommandAnswer> {
        if (name == "state") {
            ++polls;
            return CommandAnswer(state);
        }
        if (name == "release_all") return CommandAnswer("null");
        if (name == "new_pairing_code") return CommandAnswer(std::unexpected("identity.json: Access is denied."));
        return std::nullopt;
    };
    AnswerCache cache("state");
    const struct {
        const char* message;
        const char* answer;
    } calls[] = {
        {R"({"id":1,"name":"state"})", R"({"id":1,"ok":true,"tag":1,"value":{"qr_svg":"<svg/>"}})"},
        {R"({"id":2,"name":"state","held":1})", R"({"id":2,"ok":true,"same":true})"},
        // A page loaded again holds nothing; a tag that is no whole number neither.
        {R"({"id":3,"name":"state"})", R"({"id":3,"ok":true,"tag":2,"value":{"qr_svg":"<svg/>"}})"},
        {R"({"id":4,"name":"state","held":"2"})", R"({"id":4,"ok":true,"tag":3,"value":{"qr_svg":"<svg/>"}})"},
        {R"({"id":5,"name":"state","held":-3})", R"({"id":5,"ok":true,"tag":4,"value":{"qr_svg":"<svg/>"}})"},
        {R"({"id":6,"name":"state","held":4})", R"({"id":6,"ok":true,"same":true})"},
        // Other commands are never kept; an error leaves the kept value as it was.
        {R"({"id":7,"name":"release_all","held":4})", R"({"id":7,"ok":true,"value":null})"},
        {R"({"id":8,"name":"new_pairing_code"})", R"({"error":"identity.json: Access is denied.","id":8,"ok":false})"},
        {R"({"id":9,"name":"nope"})", R"({"error":"unknown command: nope","id":9,"ok":false})"},
        {R"({"id":10,"name":"state","held":4})", R"({"id":10,"ok":true,"same":true})"},
        // The bridge's ids go up to 2^53 - 1 (a random start at each load); they come back exactly.
        {R"({"id":9007199254740991,"name":"release_all"})", R"({"id":9007199254740991,"ok":true,"value":null})"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.message);
        EXPECT_EQ(answer_page_message(call.message, handler, &cache), call.answer);
    }
    // A changed value goes whole with a new tag; without a cache every value does.
    state = R"({"qr_svg":"<svg></svg>"})";
    EXPECT_EQ(answer_page_message(R"({"id":11,"name":"state","held":4})", handler, &cache),
              R"({"id":11,"ok":true,"tag":5,"value":{"qr_svg":"<svg></svg>"}})");
    EXPECT_EQ(answer_page_message(R"({"id":12,"name":"state","held":5})", handler),
              R"({"id":12,"ok":true,"value":{"qr_svg":"<svg></svg>"}})");
    EXPECT_EQ(polls, 9);
}

// Explorer's side of Shell_NotifyIconW, as the tray sees it: icons by
// window and number. While busy, NIM_ADD answers FALSE; with `late` it adds
// the icon all the same (it took it after the call had timed out).
struct FakeExplorer {
    static inline std::set<std::pair<HWND, UINT>> icons;
    static inline int busy = 0;
    static inline bool late = false;
    static inline std::vector<std::string> calls;

    static void reset(int busy_adds, bool adds_late) {
        icons.clear();
        calls.clear();
        busy = busy_adds;
        late = adds_late;
    }

    static BOOL notify(DWORD message, NOTIFYICONDATAW* data) {
        const std::pair<HWND, UINT> icon{data->hWnd, data->uID};
        const bool there = icons.contains(icon);
        bool ok = false;
        switch (message) {
            case NIM_ADD:
                if (busy > 0) {
                    --busy;
                    if (late) icons.insert(icon);
                } else if (!there) {
                    icons.insert(icon);
                    ok = true;
                }
                break;
            case NIM_MODIFY: ok = there; break;
            case NIM_DELETE: ok = icons.erase(icon) != 0; break;
            default: break;
        }
        calls.push_back(std::string(message == NIM_ADD      ? "add"
                                    : message == NIM_MODIFY ? "modify"
                                                            : "delete") +
                        (ok ? " ok" : " refused"));
        return ok ? TRUE : FALSE;
    }
};

NOTIFYICONDATAW tray_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = reinterpret_cast<HWND>(0x1234);
    data.uID = kTrayIconNumber;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = kTrayMessage;
    return data;
}

using Calls = std::vector<std::string>;

TEST(TrayIconKeeperOf, AnIconThatExplorerTookLateIsFoundAndTakenAwayAtTheEnd) {
    FakeExplorer::reset(1, true);
    TrayIconKeeper keeper(ShellSystem{.notify_icon = &FakeExplorer::notify});
    EXPECT_TRUE(keeper.add(tray_icon()));  // refused: try again
    EXPECT_FALSE(keeper.present());
    // The next try finds it there and stops.
    EXPECT_FALSE(keeper.retry(tray_icon()));
    EXPECT_TRUE(keeper.present());
    EXPECT_FALSE(keeper.retry(tray_icon()));
    keeper.remove(tray_icon());
    keeper.remove(tray_icon());
    EXPECT_EQ(FakeExplorer::calls, (Calls{"add refused", "modify ok", "delete ok"}));
    EXPECT_TRUE(FakeExplorer::icons.empty());
}

TEST(TrayIconKeeperOf, ARefusedIconIsTriedForAWhileAndTakenAwayAtTheEndAllTheSame) {
    // Busy for the first two adds, then free.
    FakeExplorer::reset(2, false);
    TrayIconKeeper keeper(ShellSystem{.notify_icon = &FakeExplorer::notify});
    EXPECT_TRUE(keeper.add(tray_icon()));
    EXPECT_TRUE(keeper.retry(tray_icon()));
    EXPECT_FALSE(keeper.retry(tray_icon()));
    EXPECT_TRUE(keeper.present());
    EXPECT_EQ(FakeExplorer::calls, (Calls{"add refused", "modify refused", "add refused", "modify refused", "add ok"}));

    // Busy for longer than the tries last: the last one says to stop, and
    // a late addition still goes at the end.
    FakeExplorer::reset(1000, false);
    TrayIconKeeper patient(ShellSystem{.notify_icon = &FakeExplorer::notify});
    int tries = 0;
    for (bool again = patient.add(tray_icon()); again && tries < 1000; again = patient.retry(tray_icon())) ++tries;
    EXPECT_EQ(tries, kTrayRetries);
    EXPECT_EQ(FakeExplorer::calls.size(), 1u + 2u * kTrayRetries);
    EXPECT_FALSE(patient.retry(tray_icon()));
    EXPECT_EQ(FakeExplorer::calls.size(), 1u + 2u * kTrayRetries);
    FakeExplorer::late = true;
    FakeExplorer::icons.insert({tray_icon().hWnd, tray_icon().uID});
    patient.remove(tray_icon());
    EXPECT_EQ(FakeExplorer::calls.back(), "delete ok");
    EXPECT_TRUE(FakeExplorer::icons.empty());
}

TEST(TrayIconKeeperOf, ANewImageGoesOnlyToAnIconThatIsThereAndATaskbarStartAddsItAnew) {
    FakeExplorer::reset(0, false);
    TrayIconKeeper keeper(ShellSystem{.notify_icon = &FakeExplorer::notify});
    keeper.update(tray_icon());
    keeper.remove(tray_icon());  // never tried: nothing to take away
    EXPECT_TRUE(FakeExplorer::calls.empty());
    EXPECT_FALSE(keeper.add(tray_icon()));
    keeper.update(tray_icon());
    // Explorer announced itself but kept the icon; then it lost it.
    EXPECT_FALSE(keeper.taskbar_created(tray_icon()));
    FakeExplorer::icons.clear();
    EXPECT_FALSE(keeper.taskbar_created(tray_icon()));
    EXPECT_EQ(FakeExplorer::calls, (Calls{"add ok", "modify ok", "delete ok", "add ok", "delete refused", "add ok"}));
}

TEST(SetupGateOf, OpensOnceWhenTheWebViewAndTheOldFolderAreBothDoneInEitherOrder) {
    SetupGate page_first;
    EXPECT_FALSE(page_first.page_ready());
    EXPECT_FALSE(page_first.page_ready());
    EXPECT_TRUE(page_first.old_cache_gone());
    EXPECT_FALSE(page_first.old_cache_gone());
    EXPECT_FALSE(page_first.page_ready());
    SetupGate folder_first;
    EXPECT_FALSE(folder_first.old_cache_gone());
    EXPECT_TRUE(folder_first.page_ready());
}

// A fresh folder under the temporary folder, removed with the test.
class Scratch {
public:
    explicit Scratch(const wchar_t* name) {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        path_ = std::filesystem::path(temp) / name;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::wstring& path, std::string_view text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(RemoveFolderOf, TheOldWebViewFolderGoesWithAllItHoldsAndNothingElse) {
    Scratch scratch(L"velket-glue-remove");
    const std::filesystem::path data = scratch.path() / L"org.drevmoor.velket";
    const std::filesystem::path old = old_web_view_folder(data);
    EXPECT_EQ(old, data / L"WebView2");
    std::filesystem::create_directories(old / L"EBWebView" / L"Default" / L"Cache");
    write_file(data / L"settings.json", "{}");
    write_file(old / L"EBWebView" / L"Local State", "{}");
    write_file(old / L"EBWebView" / L"Default" / L"Cache" / L"data_0", "cache");
    // A read-only file in a read-only folder.
    const std::filesystem::path locked = old / L"EBWebView" / L"Locked";
    std::filesystem::create_directories(locked);
    write_file(locked / L"ro.bin", "x");
    SetFileAttributesW((locked / L"ro.bin").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY);
    // Deeper than MAX_PATH allows without the long form.
    std::wstring deep = L"\\\\?\\" + (old / L"EBWebView" / L"Default").wstring();
    for (int i = 0; i < 12; ++i) {
        deep += L"\\Service Worker " + std::to_wstring(i);
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    }
    ASSERT_GT(deep.size(), static_cast<std::size_t>(MAX_PATH + 4));
    write_file(deep + L"\\script.js", "js");
    // Thousands of files, as a used cache has.
    for (int i = 0; i < 2000; ++i) write_file(old / L"EBWebView" / L"Default" / L"Cache" / std::to_wstring(i), "c");

    EXPECT_TRUE(remove_folder(old));
    EXPECT_FALSE(exists(old.wstring()));
    EXPECT_TRUE(exists((data / L"settings.json").wstring()));
    // Gone already: nothing to do. A file of that name is no folder to remove.
    EXPECT_TRUE(remove_folder(old));
    write_file(old.wstring(), "not a folder");
    EXPECT_FALSE(remove_folder(old));
    EXPECT_TRUE(exists(old.wstring()));
}

}  // namespace
}  // namespace velket::shell::win32
