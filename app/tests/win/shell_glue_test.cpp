// The Windows shell's decisions and the web view's settings, checked against
// the WebView2 SDK's header; run under Wine (no WebView2 runtime needed).
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace velket::shell::win32
