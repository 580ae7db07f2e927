#pragma once
// What the web view does when one of its processes fails: a tray program
// runs for days, so the page must come back by itself, but a runtime that
// fails at every start (an injected overlay, a scanner's DLL) must not make
// new processes without end on a gaming PC.

#include <windows.h>

#include <WebView2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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
        // answers again: a reload each time would only add work. PageKeeper
        // reloads one that stays so for long.
        default: return PageRecovery::None;
    }
}

// The page's ground colour, shown by the web view before the page paints.
inline constexpr COREWEBVIEW2_COLOR kPageGround{.A = 0xff, .R = 0x0a, .G = 0x12, .B = 0x19};

// The web view reads its first background from this variable when its
// environment is made; set by the API alone it can flash white first.
inline constexpr const wchar_t* kBackgroundVariable = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

// The variable's value for a colour: hexadecimal AARRGGBB (fewer digits would
// mean a transparent colour).
inline std::wstring background_variable_value(COREWEBVIEW2_COLOR colour) {
    wchar_t text[9];
    std::swprintf(text, 9, L"%02X%02X%02X%02X", colour.A, colour.R, colour.G, colour.B);
    return text;
}

// Pauses before each try to bring the page back; when they are used up
// without the page standing in between, it stays away.
inline constexpr std::array<std::chrono::seconds, 5> kRecoveryPauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                     std::chrono::seconds(4), std::chrono::seconds(8),
                                                                     std::chrono::seconds(16)};
// A failure this long after the last try counts as the first again.
inline constexpr std::chrono::minutes kRecoveryForgiven{5};
// The browser process releases the view's folder only when all its processes
// are gone (BrowserProcessExited); a view made on it before then fails. How
// long to wait for that word before trying all the same.
inline constexpr std::chrono::seconds kBrowserExitWait{5};
// A view being made again that has not stood after this long counts as failed.
inline constexpr std::chrono::seconds kMakeTimeout{60};
// A renderer that has not answered for this long is reloaded, once.
inline constexpr std::chrono::seconds kUnresponsiveReload{30};
// Reports of an unresponsive renderer come every few seconds while it lasts;
// a gap this long means it answered in between.
inline constexpr std::chrono::seconds kUnresponsiveQuiet{20};

// What PageKeeper asks of the web view. Everything that closes or replaces a
// view is asked from tick(), never from inside a view's own event.
class PageKeeperActions {
public:
    // Lets the current view go (the environment may stay until the next make).
    virtual void close() = 0;
    // Lets the old view and environment go and starts making view
    // `generation`; its outcome goes to PageKeeper::made.
    virtual void make(unsigned generation) = 0;
    virtual void reload() = 0;
    // Asks for PageKeeper::tick after `delay`; replaces an earlier request.
    virtual void wake_in(std::chrono::milliseconds delay) = 0;
    // The start-up's answer, given once: the first view stands (or the page
    // was given up after it had been made, and the program runs without it),
    // or the first view could not be made.
    virtual void startup_over(std::expected<void, std::string> outcome) = 0;
    // A view made again stands: the page goes back in.
    virtual void came_back() = 0;
    // No more tries: the window says so instead of the page.
    virtual void gave_up(int tries) = 0;
    virtual ~PageKeeperActions() = default;
};

// Keeps the web view standing: which view is current (a generation per view,
// so that a late answer of a closed one is not taken for the new one's), when
// to reload or make it again, and when to stop trying.
class PageKeeper {
public:
    using Clock = std::chrono::steady_clock;

    explicit PageKeeper(PageKeeperActions& actions) : actions_(actions) {}

    void start() {
        generation_ = 1;
        state_ = State::Making;
        actions_.make(generation_);
    }

    unsigned generation() const { return generation_; }
    // Whether an answer or event of view `generation` still counts.
    bool current(unsigned generation) const {
        return generation == generation_ && (state_ == State::Making || state_ == State::Up);
    }
    bool up() const { return state_ == State::Up; }
    bool gave_up() const { return state_ == State::GaveUp; }

    // The outcome of making view `generation`.
    void made(unsigned generation, std::expected<void, std::string> outcome, Clock::time_point now) {
        if (generation != generation_ || state_ != State::Making) return;
        if (outcome) {
            state_ = State::Up;
            if (!started_) {
                started_ = true;
                actions_.startup_over({});
            } else {
                actions_.came_back();
            }
            return;
        }
        if (generation_ == 1 && !started_) {
            // No view at all: the program cannot show its window.
            state_ = State::GaveUp;
            started_ = true;
            actions_.startup_over(std::unexpected(std::move(outcome.error())));
            return;
        }
        lost(now, false);
    }

    // ProcessFailed of view `generation`. Returns what it decided (for the log).
    PageRecovery process_failed(unsigned generation, COREWEBVIEW2_PROCESS_FAILED_KIND kind, Clock::time_point now) {
        if (!current(generation)) return PageRecovery::None;
        switch (page_recovery(kind)) {
            case PageRecovery::Recreate: lost(now, false); return PageRecovery::Recreate;
            case PageRecovery::Reload:
                // Before the page was asked for there is nothing to reload.
                if (state_ != State::Up) return PageRecovery::None;
                if (!spend_try(now)) {
                    lost(now, false);  // gives up
                    return PageRecovery::None;
                }
                reload_at_ = now + pause_;
                actions_.wake_in(pause_);
                return PageRecovery::Reload;
            case PageRecovery::None: break;
        }
        if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE || state_ != State::Up) {
            return PageRecovery::None;
        }
        if (!unresponsive_since_ || now - last_unresponsive_ > kUnresponsiveQuiet) {
            unresponsive_since_ = now;
            unresponsive_reloaded_ = false;
        }
        last_unresponsive_ = now;
        if (unresponsive_reloaded_ || now - *unresponsive_since_ < kUnresponsiveReload) return PageRecovery::None;
        unresponsive_reloaded_ = true;
        reload_at_ = now;
        actions_.wake_in(std::chrono::milliseconds(0));
        return PageRecovery::Reload;
    }

    // BrowserProcessExited of the environment of view `generation`: its
    // folder is free. It may come before or after that view's ProcessFailed.
    void browser_exited(unsigned generation, Clock::time_point now) {
        if (generation != generation_) return;
        if (state_ == State::Making || state_ == State::Up) {
            lost(now, true);
        } else if (state_ == State::Lost) {
            exited_ = true;
            if (closed_) actions_.wake_in(until(now, due_));
        }
    }

    void tick(Clock::time_point now) {
        switch (state_) {
            case State::Up:
                if (reload_at_ && now >= *reload_at_) {
                    reload_at_.reset();
                    last_try_ = now;
                    actions_.reload();
                }
                return;
            case State::Making:
                if (generation_ > 1 && now >= make_by_) lost(now, false);
                return;
            case State::Lost: break;
            case State::GaveUp: return;
        }
        if (!closed_) {
            closed_ = true;
            actions_.close();
            exit_by_ = now + kBrowserExitWait;
        }
        if (give_up_) {
            state_ = State::GaveUp;
            actions_.gave_up(tries_);
            if (!started_) {
                started_ = true;
                actions_.startup_over({});
            }
            return;
        }
        const Clock::time_point ready = exited_ ? due_ : std::max(due_, exit_by_);
        if (now < ready) {
            actions_.wake_in(until(now, ready));
            return;
        }
        ++generation_;
        state_ = State::Making;
        last_try_ = now;
        make_by_ = now + kMakeTimeout;
        // Before making: a make that fails at once asks for its own wake.
        actions_.wake_in(kMakeTimeout);
        actions_.make(generation_);
    }

private:
    enum class State { Making, Up, Lost, GaveUp };

    static std::chrono::milliseconds until(Clock::time_point now, Clock::time_point then) {
        return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(then - now));
    }

    // Takes the next pause; false when none is left.
    bool spend_try(Clock::time_point now) {
        if (tries_ > 0 && now - last_try_ >= kRecoveryForgiven) tries_ = 0;
        if (tries_ == static_cast<int>(kRecoveryPauses.size())) return false;
        pause_ = kRecoveryPauses[static_cast<std::size_t>(tries_++)];
        return true;
    }

    // The current view is gone (or never came): make it again after a
    // pause, or give up. Closing waits for the next tick.
    void lost(Clock::time_point now, bool exited) {
        state_ = State::Lost;
        exited_ = exited;
        closed_ = false;
        reload_at_.reset();
        unresponsive_since_.reset();
        give_up_ = !spend_try(now);
        due_ = now + pause_;
        actions_.wake_in(std::chrono::milliseconds(0));
    }

    PageKeeperActions& actions_;
    State state_ = State::Making;
    unsigned generation_ = 0;
    bool started_ = false;  // the start-up has had its answer
    int tries_ = 0;         // pauses taken since the page last stood for a while
    std::chrono::seconds pause_{0};
    Clock::time_point last_try_{};
    // Lost: when the next view may be made, whether the old browser has
    // ended, whether the old view was let go and how long to wait for its end.
    Clock::time_point due_{};
    bool exited_ = false;
    bool closed_ = false;
    bool give_up_ = false;
    Clock::time_point exit_by_{};
    Clock::time_point make_by_{};  // Making (again): when it counts as failed
    std::optional<Clock::time_point> reload_at_;
    std::optional<Clock::time_point> unresponsive_since_;
    Clock::time_point last_unresponsive_{};
    bool unresponsive_reloaded_ = false;
};

// One timer on a window of this thread that calls `ring` once when it is
// due; setting it again replaces the earlier time.
class WindowAlarm {
public:
    WindowAlarm(HWND window, std::function<void()> ring) : window_(window), ring_(std::move(ring)) {}
    WindowAlarm(const WindowAlarm&) = delete;
    WindowAlarm& operator=(const WindowAlarm&) = delete;
    ~WindowAlarm() { KillTimer(window_, id()); }

    bool set(std::chrono::milliseconds delay) {
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, 0x7fffffff);
        return SetTimer(window_, id(), static_cast<UINT>(ms), &WindowAlarm::on_timer) != 0;
    }

private:
    // The timer is named after the alarm, so that it meets no other of the window.
    UINT_PTR id() const { return reinterpret_cast<UINT_PTR>(this); }

    static void CALLBACK on_timer(HWND window, UINT, UINT_PTR id, DWORD) {
        KillTimer(window, id);
        reinterpret_cast<WindowAlarm*>(id)->ring_();
    }

    HWND window_;
    std::function<void()> ring_;
};

// What the window shows when the page was given up: plain text of the
// system's, which needs no web view.
inline constexpr int kPageNoteId = 0x5601;
inline constexpr const wchar_t* kPageNoteText =
    L"The status page could not be shown.\r\n\r\n"
    L"Drevmoor Velket runs all the same: the tray icon, the service and your tablets are not affected. "
    L"To try the page again, quit Drevmoor Velket from its tray icon and start it again.";
inline constexpr int kPageNoteMargin = 24;

inline void fit_page_note(HWND note, const RECT& bounds) {
    MoveWindow(note, bounds.left + kPageNoteMargin, bounds.top + kPageNoteMargin,
               std::max<LONG>(0, bounds.right - bounds.left - 2 * kPageNoteMargin),
               std::max<LONG>(0, bounds.bottom - bounds.top - 2 * kPageNoteMargin), TRUE);
}

// The note as a child of `window`, over its whole client area; null when it
// could not be made.
inline HWND show_page_note(HWND window) {
    HWND note =
        CreateWindowExW(0, L"STATIC", kPageNoteText, WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0, window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPageNoteId)), GetModuleHandleW(nullptr), nullptr);
    if (note == nullptr) return nullptr;
    SendMessageW(note, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    RECT bounds{};
    GetClientRect(window, &bounds);
    fit_page_note(note, bounds);
    return note;
}

}  // namespace velket::shell::win32
