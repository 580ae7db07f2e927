// The shipped web view: WebView2, with the page served from the program's
// resources on our own origin and the command bridge over its message channel.
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/wide_text.hpp"
#include "shell/win32/page_host.hpp"
#include "shell/win32/page_recovery.hpp"

namespace velket::shell::win32 {

namespace {

// Holds one COM reference and lets it go.
template <typename T>
class ComPtr {
public:
    // Empty by default; copying is deleted so that each held reference is released exactly once,
    // by whichever holder owns it.
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }

    // Adopts p's reference as it is, with no AddRef, after releasing any pointer held before;
    // called with no argument it empties the holder.
    void reset(T* p = nullptr) {
        if (ptr_ != nullptr) ptr_->Release();
        ptr_ = p;
    }
    // Takes a new reference to p.
    void share(T* p) {
        // AddRef comes before reset, so the holder owns a reference of its own. This is for
        // pointers that WebView2 passes into callbacks, which the callee does not own under COM's
        // rules.
        if (p != nullptr) p->AddRef();
        reset(p);
    }
    // Empties the holder and hands out its slot as a COM out-parameter, so a getter that writes a
    // new pointer there does not leak the old one. The reference written there is then owned here.
    T** out() {
        reset();
        return &ptr_;
    }
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

// Text that WebView2 hands out and the caller frees.
class CoText {
public:
    // CoTaskMemFree accepts null, so a holder that was never filled frees nothing.
    ~CoText() { CoTaskMemFree(text_); }
    LPWSTR* out() { return &text_; }
    // A null string reads as empty, so callers can use starts_with or empty() without testing for
    // null first.
    std::wstring_view view() const { return text_ != nullptr ? std::wstring_view(text_) : std::wstring_view(); }

private:
    LPWSTR text_ = nullptr;
};

// A WebView2 completion or event handler that calls a function.
template <typename Interface, typename... Args>
class Handler final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        // Answers only for its own interface and IUnknown, and gives the caller a new reference as
        // COM requires.
        if (IsEqualIID(riid, iid_) || IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Passes the arguments through unchanged; the function's HRESULT is what WebView2 receives.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    // Starts at one, which is the creator's reference that with_handler drops. The object deletes
    // itself when the last Release brings the count to zero.
    std::atomic<ULONG> refs_{1};
};

// Makes a handler and gives it to `use`, which takes its own reference.
template <typename Interface, typename... Args, typename Use>
HRESULT with_handler(const IID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> fn, Use use) {
    // The handler starts with one reference. The API call inside `use` adds its own if it keeps
    // the handler, so releasing the creator's reference afterwards leaves the handler alive only
    // while WebView2 holds it, or deletes it at once if nothing kept it.
    auto* handler = new Handler<Interface, Args...>(iid, std::move(fn));
    HRESULT result = use(handler);
    handler->Release();
    return result;
}

// An HRESULT as the log shows it.
std::string hresult_text(HRESULT result) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(result)); }

auto app_log() { return qorvex::log::get("drevmoor_velket"); }

class WebView2Host final : public PageHost, private PageKeeperActions {
public:
    // Asks WebView2's loader for the installed runtime's version without making anything. A failed
    // call and an empty version string both count as having no runtime.
    std::expected<void, std::string> check_runtime() override {
        CoText version;
        HRESULT result = GetAvailableCoreWebView2BrowserVersionString(nullptr, version.out());
        if (FAILED(result) || version.view().empty()) return std::unexpected(std::string("no WebView2 runtime"));
        return {};
    }

    // Makes no view here. It stores the window, the site and the start-up callback, then starts
    // the keeper. The keeper's wake-ups arrive through the alarm's callback on the window's
    // thread.
    void create(HWND window, PageSite site, std::function<void(std::expected<void, std::string>)> done) override {
        window_ = window;
        alarm_.emplace(window, [this] { keeper_.tick(PageKeeper::Clock::now()); });
        site_ = std::move(site);
        startup_ = std::move(done);
        keeper_.start();
    }

    // loaded_ is set first so that a view made again later also navigates (see came_back). If no
    // view stands yet, navigate does nothing now.
    void load() override {
        loaded_ = true;
        navigate();
    }

    // The view and the give-up note are each fitted only if they are present.
    void fit(const RECT& bounds) override {
        if (controller_) controller_->put_Bounds(bounds);
        if (note_ != nullptr) fit_page_note(note_, bounds);
    }

    void focus() override {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    // Remembered so that a view made later starts with the same visibility; set_up reads it.
    void set_visible(bool visible) override {
        visible_ = visible;
        if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
    }

    void moved() override {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

private:
    // --- what the keeper asks ---

    void close() override {
        // The controller is closed before the references are dropped, so the view is shut down
        // rather than left until its last Release. With nothing held, every step here does
        // nothing.
        if (controller_) controller_->Close();
        view_.reset();
        controller_.reset();
    }

    // Drops the old view and environment before starting new ones under `generation`. Callbacks
    // that still arrive for the old generation then fail the keeper_.current checks and are
    // ignored.
    void make(unsigned generation) override {
        close();
        environment_.reset();
        start(generation);
    }

    // Only the warning depends on loaded_: before the start page was asked for, a failed reload is
    // not logged.
    void reload() override {
        if (!view_) return;
        const HRESULT result = view_->Reload();
        if (FAILED(result) && loaded_)
            app_log()->warn("the status page could not be loaded again ({})", hresult_text(result));
    }

    // Precondition: create has run, because alarm_ is only emplaced there.
    void wake_in(std::chrono::milliseconds delay) override {
        if (!alarm_->set(delay)) app_log()->warn("no timer for the web view ({})", GetLastError());
    }

    void startup_over(std::expected<void, std::string> outcome) override {
        // std::exchange empties startup_ before the call, so the start-up answer is given at most
        // once. Outcomes of views made again later find it empty.
        if (auto done = std::exchange(startup_, nullptr)) done(std::move(outcome));
    }

    void came_back() override {
        app_log()->info("the web view stands again");
        if (loaded_) navigate();
        if (visible_) focus();
    }

    // Drops the view and the environment and shows a note in the window instead. The note is made
    // only once, and fit sizes it from then on.
    void gave_up(int tries) override {
        close();
        environment_.reset();
        app_log()->warn("the web view could not be made again after {} tries; the window says so instead of the page",
                        tries);
        if (note_ == nullptr) note_ = show_page_note(window_);
    }

    // --- making a view ---

    void fail(unsigned generation, const char* what) {
        // Reports the failure to the keeper under the generation it belongs to, stamped with the
        // current time.
        keeper_.made(generation, std::unexpected(std::string(what)), PageKeeper::Clock::now());
    }

    void navigate() {
        if (!view_) return;
        // Built as origin plus start page, so serve can recover the file name by cutting the
        // origin's length off the requested URL.
        const std::wstring start = site_.origin + qorvex::utf8_to_wide(site_.start_page);
        const HRESULT result = view_->Navigate(start.c_str());
        if (FAILED(result)) app_log()->warn("the status page could not be loaded ({})", hresult_text(result));
    }

    void start(unsigned generation) {
        std::error_code ignored;
        // An error here is ignored. Making the environment below is the step whose failure gets
        // reported.
        std::filesystem::create_directories(site_.user_data, ignored);
        // Read when the environment is made: the view is never white, not
        // even before the API's colour takes effect.
        if (!SetEnvironmentVariableW(kBackgroundVariable, background_variable_value(kPageGround).c_str())) {
            app_log()->warn("the web view's first background could not be set ({})", GetLastError());
        }
        // The environment is made asynchronously, and on_environment receives it together with the
        // generation captured here. If the call itself fails synchronously, that failure is
        // reported straight away.
        HRESULT started = with_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                       ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this, generation](HRESULT result, ICoreWebView2Environment* environment) {
                return on_environment(generation, result, environment);
            },
            [this](auto* handler) {
                return CreateCoreWebView2EnvironmentWithOptions(nullptr, site_.user_data.c_str(), nullptr, handler);
            });
        if (FAILED(started)) fail(generation, "the web view could not be started");
    }

    HRESULT on_environment(unsigned generation, HRESULT result, ICoreWebView2Environment* environment) {
        // A completion for a generation the keeper no longer wants is dropped, and its environment
        // is not kept.
        if (!keeper_.current(generation)) return S_OK;
        if (FAILED(result) || environment == nullptr) {
            fail(generation, "the web view could not be started");
            return S_OK;
        }
        // share, not reset: the environment passed in belongs to the caller, so a reference of our
        // own is taken.
        environment_.share(environment);
        // The word that the browser process has let go of the view's folder;
        // runtimes without it are given a while instead.
        ComPtr<ICoreWebView2Environment5> environment5;
        if (SUCCEEDED(environment_->QueryInterface(IID_ICoreWebView2Environment5,
                                                   reinterpret_cast<void**>(environment5.out()))) &&
            environment5) {
            // The token is not kept, so the handler is never removed; it stays registered for the
            // environment's life.
            EventRegistrationToken token{};
            with_handler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                         ICoreWebView2BrowserProcessExitedEventArgs*>(
                IID_ICoreWebView2BrowserProcessExitedEventHandler,
                [this, generation](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
                    // Read before browser_exited, which may change which generation is current.
                    // The warning is therefore logged only when the process that ended belonged to
                    // the current view.
                    const bool was_current = keeper_.current(generation);
                    keeper_.browser_exited(generation, PageKeeper::Clock::now());
                    if (was_current) app_log()->warn("the web view's browser process ended; making the web view again");
                    return S_OK;
                },
                [&](auto* handler) { return environment5->add_BrowserProcessExited(handler, &token); });
        }
        HRESULT started =
            with_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [this, generation](HRESULT made, ICoreWebView2Controller* controller) {
                    return on_controller(generation, made, controller);
                },
                [this](auto* handler) { return environment_->CreateCoreWebView2Controller(window_, handler); });
        if (FAILED(started)) fail(generation, "the web view could not be made");
        return S_OK;
    }

    HRESULT on_controller(unsigned generation, HRESULT result, ICoreWebView2Controller* controller) {
        // A controller that arrives after its generation was replaced is closed at once, because
        // nothing will hold it.
        if (!keeper_.current(generation)) {
            // A view nobody waits for any more: let it go.
            if (SUCCEEDED(result) && controller != nullptr) controller->Close();
            return S_OK;
        }
        if (FAILED(result) || controller == nullptr) {
            fail(generation, "the web view could not be made");
            return S_OK;
        }
        // Kept in controller_ even if a later step in this function fails.
        controller_.share(controller);
        if (FAILED(controller_->get_CoreWebView2(view_.out())) || !view_) {
            fail(generation, "the web view could not be made");
            return S_OK;
        }
        if (FAILED(set_up(generation))) {
            fail(generation, "the web view could not be set up");
            return S_OK;
        }

        // The bridge must be in place before the page's first script: the
        // page is loaded only once the script is registered.
        const std::wstring script = qorvex::utf8_to_wide(bridge_script());
        // The keeper hears that the view was made only in this completion, after the script is
        // registered. That ordering is what holds the page back until the bridge is in place.
        HRESULT added =
            with_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [this, generation](HRESULT result, LPCWSTR) {
                    if (FAILED(result)) {
                        fail(generation, "the page's bridge could not be added");
                    } else {
                        keeper_.made(generation, {}, PageKeeper::Clock::now());
                    }
                    return S_OK;
                },
                [this, &script](auto* handler) {
                    return view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler);
                });
        if (FAILED(added)) fail(generation, "the page's bridge could not be added");
        return S_OK;
    }

    // Settings, the request filter and every event handler; the first
    // failure ends the set-up, since a view without one of them would serve
    // or navigate where it must not.
    HRESULT set_up(unsigned generation) {
        // The view starts with the window's whole client area and the current visibility. Later
        // changes come through fit and set_visible.
        RECT bounds{};
        GetClientRect(window_, &bounds);
        controller_->put_Bounds(bounds);
        controller_->put_IsVisible(visible_ ? TRUE : FALSE);
        // The page's own ground colour while it loads, also for runtimes that
        // do not read the environment's variable. Those without the interface
        // keep their white.
        ComPtr<ICoreWebView2Controller2> controller2;
        if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                  reinterpret_cast<void**>(controller2.out()))) &&
            controller2) {
            if (HRESULT set = controller2->put_DefaultBackgroundColor(kPageGround); FAILED(set)) {
                app_log()->warn("the web view's background could not be set ({})", hresult_text(set));
            }
        }

        ComPtr<ICoreWebView2Settings> settings;
        HRESULT result = view_->get_Settings(settings.out());
        if (FAILED(result)) return result;
        if (!settings) return E_NOINTERFACE;
        // All three calls run while the list is built, before the loop looks at any result. A
        // failure in any one of them still fails set_up. The settings that follow the loop are
        // best effort, and their results are ignored.
        for (HRESULT step : {settings->put_AreDevToolsEnabled(FALSE), settings->put_AreHostObjectsAllowed(FALSE),
                             settings->put_IsWebMessageEnabled(TRUE)}) {
            if (FAILED(step)) return step;
        }
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        // A fixed-size panel: no zooming by Ctrl and the wheel or by pinching,
        // and no going back by swiping. Older runtimes lack the last two.
        settings->put_IsZoomControlEnabled(FALSE);
        // A runtime with Settings6 turns off both pinch zoom and swipe navigation. One with only
        // Settings5 can turn off pinch zoom alone.
        ComPtr<ICoreWebView2Settings6> settings6;
        ComPtr<ICoreWebView2Settings5> settings5;
        if (SUCCEEDED(
                settings->QueryInterface(IID_ICoreWebView2Settings6, reinterpret_cast<void**>(settings6.out()))) &&
            settings6) {
            settings6->put_IsPinchZoomEnabled(FALSE);
            settings6->put_IsSwipeNavigationEnabled(FALSE);
        } else if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings5,
                                                      reinterpret_cast<void**>(settings5.out()))) &&
                   settings5) {
            settings5->put_IsPinchZoomEnabled(FALSE);
        }
        // No reload (F5, Ctrl+R: the page's state would be lost), printing,
        // zooming or other browser keys; a plain page has none either.
        ComPtr<ICoreWebView2Settings3> settings3;
        if (SUCCEEDED(
                settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.out()))) &&
            settings3) {
            settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }

        // The filter sends every URL that begins with the origin to WebResourceRequested, for
        // every kind of resource.
        const std::wstring filter = site_.origin + L"*";
        result = view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (FAILED(result)) return result;
        // One token is reused for every registration and none is kept, so these handlers are never
        // removed and last as long as the view.
        EventRegistrationToken token{};
        result = with_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this, generation](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                // A request that reaches a replaced generation gets no response from this handler.
                return keeper_.current(generation) ? serve(args) : S_OK;
            },
            [this, &token](auto* handler) { return view_->add_WebResourceRequested(handler, &token); });
        if (FAILED(result)) return result;
        result = with_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                              ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                CoText uri;
                // A navigation is cancelled when its URI cannot be read or does not start with the
                // origin, so the view stays on the program's own pages.
                if (FAILED(args->get_Uri(uri.out())) || !is_ours(uri.view())) args->put_Cancel(TRUE);
                return S_OK;
            },
            [this, &token](auto* handler) { return view_->add_NavigationStarting(handler, &token); });
        if (FAILED(result)) return result;
        result = with_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                // Handled with no new web view: no window opens.
                args->put_Handled(TRUE);
                return S_OK;
            },
            [this, &token](auto* handler) { return view_->add_NewWindowRequested(handler, &token); });
        if (FAILED(result)) return result;
        result = with_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this, generation](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return keeper_.current(generation) ? on_message(args) : S_OK;
            },
            [this, &token](auto* handler) { return view_->add_WebMessageReceived(handler, &token); });
        if (FAILED(result)) return result;
        // The result of this last registration is set_up's result.
        return with_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                            ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this, generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                return on_process_failed(generation, args);
            },
            [this, &token](auto* handler) { return view_->add_ProcessFailed(handler, &token); });
    }

    // The keeper chooses the recovery, and this function only logs which one it chose. If the kind
    // cannot be read, the event is ignored.
    HRESULT on_process_failed(unsigned generation, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        switch (keeper_.process_failed(generation, kind, PageKeeper::Clock::now())) {
            case PageRecovery::None: break;
            case PageRecovery::Reload:
                if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                    app_log()->warn("the page has not answered for {} s; loading it again",
                                    kUnresponsiveReload.count());
                } else {
                    app_log()->warn("the page's renderer failed ({}); loading the page again", static_cast<int>(kind));
                }
                break;
            case PageRecovery::Recreate:
                app_log()->warn("the web view's browser process ended; making the web view again");
                break;
        }
        return S_OK;
    }

    // A plain prefix test against the origin string. Navigation, serving and messages all use it.
    bool is_ours(std::wstring_view uri) const { return uri.starts_with(site_.origin); }

    // Answers every request on our origin from the program's files, each with
    // the page's content security policy; anything else there is not found.
    HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        CoText uri;
        if (FAILED(args->get_Request(request.out())) || !request || FAILED(request->get_Uri(uri.out())) ||
            !is_ours(uri.view())) {
            return S_OK;
        }
        // Example: for the origin followed by "app.js?v=2#top", the name becomes "app.js". The
        // bare origin gives an empty name, which is replaced by the start page.
        std::string name = qorvex::wide_to_utf8_lossy(uri.view().substr(site_.origin.size()));
        name = name.substr(0, name.find_first_of("?#"));
        if (name.empty()) name = site_.start_page;
        std::optional<std::string_view> body = page_file(name);

        // Header lines are joined with CRLF. Every response, whether the file was found or not,
        // carries the policy, nosniff and no-store.
        std::wstring headers = L"Content-Security-Policy: " + qorvex::utf8_to_wide(site_.content_security_policy) +
                               L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
        ComPtr<IStream> stream;
        if (body) {
            headers += L"\r\nContent-Type: " + qorvex::utf8_to_wide(page_content_type(name));
            // reset adopts the stream's reference without an AddRef. A 404 keeps a null stream and
            // so has no body.
            stream.reset(
                SHCreateMemStream(reinterpret_cast<const BYTE*>(body->data()), static_cast<UINT>(body->size())));
        }
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(
                stream.get(), body ? 200 : 404, body ? L"OK" : L"Not Found", headers.c_str(), response.out()))) {
            args->put_Response(response.get());
        }
        return S_OK;
    }

    // A call from the page: answered only when it comes from our own page.
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoText source;
        // Messages whose source cannot be read or is not on the origin get no answer.
        if (FAILED(args->get_Source(source.out())) || !is_ours(source.view())) return S_OK;
        CoText message;
        if (FAILED(args->get_WebMessageAsJson(message.out()))) return S_OK;
        // When there is nothing to answer, no answer comes back and nothing is posted to the page.
        auto answer = answer_page_message(qorvex::wide_to_utf8_lossy(message.view()), site_.command, &answers_);
        // Also covers a message that arrives after close has dropped the view.
        if (!answer || !view_) return S_OK;
        const HRESULT posted = view_->PostWebMessageAsJson(qorvex::utf8_to_wide(*answer).c_str());
        if (FAILED(posted) && loaded_) app_log()->warn("an answer could not reach the page ({})", hresult_text(posted));
        return S_OK;
    }

    HWND window_ = nullptr;
    PageSite site_;
    // The page polls "state" once a second: an unchanged value crosses as a mark.
    AnswerCache answers_{"state"};
    bool loaded_ = false;  // the start page was asked for (the set-up step is over)
    bool visible_ = true;  // the window shows the page
    // The shell's start-up answer, apart from what a view made again does.
    std::function<void(std::expected<void, std::string>)> startup_;
    // Given this object as its PageKeeperActions, so the keeper works through the private
    // overrides above. It is declared after the fields those overrides read.
    PageKeeper keeper_{*this};
    std::optional<WindowAlarm> alarm_;  // the keeper's wake-ups, on the window's thread
    HWND note_ = nullptr;               // the text shown once the page was given up
    // Members are destroyed in reverse order of declaration, so the view goes first, then the
    // controller, then the environment.
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
};

}  // namespace

// Returns a host that holds no view yet. Nothing is made until create is called.
std::unique_ptr<PageHost> make_webview2_host() { return std::make_unique<WebView2Host>(); }

}  // namespace velket::shell::win32
