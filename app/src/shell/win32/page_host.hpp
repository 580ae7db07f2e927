#pragma once
// The web view inside the window "main", apart from the rest of the shell:
// the shipped program has WebView2 (webview2_host.cpp); the tests of the
// shell put a stand-in of their own in its place.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/win32/page_protocol.hpp"

namespace velket::shell::win32 {

// What the web view is given.
struct PageSite {
    std::wstring origin;  // the page's origin, "https://…/"
    std::string start_page;
    std::string content_security_policy;
    std::filesystem::path user_data;  // the web view's own folder (its cache: not roaming)
    CommandHandler command;
};

class PageHost {
public:
    // Whether this machine can show a web view at all; the reason otherwise.
    virtual std::expected<void, std::string> check_runtime() = 0;
    // Starts making the web view as the child of `window`; `done` runs once,
    // on the main thread, when it stands or could not be made.
    virtual void create(HWND window, PageSite site, std::function<void(std::expected<void, std::string>)> done) = 0;
    // Loads the start page (after the set-up step).
    virtual void load() = 0;
    virtual void fit(const RECT& bounds) = 0;
    virtual void focus() = 0;
    // Whether the window shows the page: hidden or minimised, the page may
    // rest (timers slowed, nothing drawn).
    virtual void set_visible(bool visible) = 0;
    // The window moved on the screen (for the page's own pop-ups and for
    // accessibility).
    virtual void moved() = 0;
    virtual ~PageHost() = default;
};

// The shipped web view: WebView2.
std::unique_ptr<PageHost> make_webview2_host();

}  // namespace velket::shell::win32
