// The Windows shell's decisions and the web view's settings, checked against
// the WebView2 SDK's header; run under Wine (no WebView2 runtime needed).
#include <windows.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velket::shell::win32
