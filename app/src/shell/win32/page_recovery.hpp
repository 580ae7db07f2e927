#pragma once
// What the web view does when one of its processes fails: a tray program
// runs for days, so the page must come back by itself.

#include <WebView2.h>

namespace velket::shell::win32 {

enum class PageRecovery {
    None,      // the web view copes alone (GPU, utility processes), or nothing to do
    Reload,    // the page's renderer ended: its error page would stay
    Recreate,  // the browser process ended: the view is closed for good
};

constexpr PageRecovery page_recovery(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return PageRecovery::Recreate;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return PageRecovery::Reload;
        // A renderer that does not answer (also when the machine is busy, as
        // while the game loads) is reported every few seconds until it
        // answers again: a reload each time would only add work.
        default: return PageRecovery::None;
    }
}

// The page's ground colour, shown by the web view before the page paints.
inline constexpr COREWEBVIEW2_COLOR kPageGround{.A = 0xff, .R = 0x0a, .G = 0x12, .B = 0x19};

}  // namespace velket::shell::win32
