// The shipped web view: WebView2, with the page served from the program's
// resources on our own origin and the command bridge over its message channel.
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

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
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }

    void reset(T* p = nullptr) {
        if (ptr_ != nullptr) ptr_->Release();
        ptr_ = p;
    }
    // Takes a new reference to p.
    void share(T* p) {
        if (p != nullptr) p->AddRef();
        reset(p);
    }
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
    ~CoText() { CoTaskMemFree(text_); }
    LPWSTR* out() { return &text_; }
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
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
};

// Makes a handler and gives it to `use`, which takes its own reference.
template <typename Interface, typename... Args, typename Use>
HRESULT with_handler(const IID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> fn, Use use) {
    auto* handler = new Handler<Interface, Args...>(iid, std::move(fn));
    HRESULT result = use(handler);
    handler->Release();
    return result;
}

class WebView2Host final : public PageHost {
public:
    std::expected<void, std::string> check_runtime() override {
        CoText version;
        HRESULT result = GetAvailableCoreWebView2BrowserVersionString(nullptr, version.out());
        if (FAILED(result) || version.view().empty()) return std::unexpected(std::string("no WebView2 runtime"));
        return {};
    }

    ~WebView2Host() override {
        if (recreating_ == this) recreating_ = nullptr;
    }

    void create(HWND window, PageSite site, std::function<void(std::expected<void, std::string>)> done) override {
        window_ = window;
        site_ = std::move(site);
        done_ = std::move(done);
        start();
    }

    void load() override {
        loaded_ = true;
        if (!view_) return;
        const std::wstring start = site_.origin + qorvex::utf8_to_wide(site_.start_page);
        view_->Navigate(start.c_str());
    }

    void fit(const RECT& bounds) override {
        if (controller_) controller_->put_Bounds(bounds);
    }

    void focus() override {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

    void set_visible(bool visible) override {
        visible_ = visible;
        if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
    }

    void moved() override {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }

private:
    void start() {
        std::error_code ignored;
        std::filesystem::create_directories(site_.user_data, ignored);
        HRESULT started = with_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                       ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this](HRESULT result, ICoreWebView2Environment* environment) {
                return on_environment(result, environment);
            },
            [this](auto* handler) {
                return CreateCoreWebView2EnvironmentWithOptions(nullptr, site_.user_data.c_str(), nullptr, handler);
            });
        if (FAILED(started)) finish(std::unexpected(std::string("the web view could not be started")));
    }

    void finish(std::expected<void, std::string> outcome) {
        if (!done_) return;
        auto done = std::exchange(done_, nullptr);
        done(std::move(outcome));
    }

    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment) {
        if (FAILED(result) || environment == nullptr) {
            finish(std::unexpected(std::string("the web view could not be started")));
            return S_OK;
        }
        environment_.share(environment);
        HRESULT started =
            with_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [this](HRESULT made, ICoreWebView2Controller* controller) { return on_controller(made, controller); },
                [this](auto* handler) { return environment_->CreateCoreWebView2Controller(window_, handler); });
        if (FAILED(started)) finish(std::unexpected(std::string("the web view could not be made")));
        return S_OK;
    }

    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller) {
        if (FAILED(result) || controller == nullptr) {
            finish(std::unexpected(std::string("the web view could not be made")));
            return S_OK;
        }
        controller_.share(controller);
        if (FAILED(controller_->get_CoreWebView2(view_.out())) || !view_) {
            finish(std::unexpected(std::string("the web view could not be made")));
            return S_OK;
        }
        if (FAILED(set_up())) {
            finish(std::unexpected(std::string("the web view could not be set up")));
            return S_OK;
        }

        // The bridge must be in place before the page's first script: the
        // page is loaded only once the script is registered.
        const std::wstring script = qorvex::utf8_to_wide(bridge_script());
        HRESULT added =
            with_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [this](HRESULT result, LPCWSTR) {
                    if (FAILED(result)) {
                        finish(std::unexpected(std::string("the page's bridge could not be added")));
                    } else {
                        finish({});
                    }
                    return S_OK;
                },
                [this, &script](auto* handler) {
                    return view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler);
                });
        if (FAILED(added)) finish(std::unexpected(std::string("the page's bridge could not be added")));
        return S_OK;
    }

    // Settings, the request filter and every event handler; the first
    // failure ends the set-up, since a view without one of them would serve
    // or navigate where it must not.
    HRESULT set_up() {
        RECT bounds{};
        GetClientRect(window_, &bounds);
        controller_->put_Bounds(bounds);
        controller_->put_IsVisible(visible_ ? TRUE : FALSE);
        // Not white while the page loads: its own ground colour. Runtimes
        // without the interface keep their white.
        ComPtr<ICoreWebView2Controller2> controller2;
        if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                  reinterpret_cast<void**>(controller2.out()))) &&
            controller2) {
            controller2->put_DefaultBackgroundColor(kPageGround);
        }

        ComPtr<ICoreWebView2Settings> settings;
        HRESULT result = view_->get_Settings(settings.out());
        if (FAILED(result)) return result;
        if (!settings) return E_NOINTERFACE;
        for (HRESULT step : {settings->put_AreDevToolsEnabled(FALSE), settings->put_AreHostObjectsAllowed(FALSE),
                             settings->put_IsWebMessageEnabled(TRUE)}) {
            if (FAILED(step)) return step;
        }
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        // No reload (F5, Ctrl+R: the page's state would be lost), printing,
        // zooming or other browser keys; a plain page has none either.
        ComPtr<ICoreWebView2Settings3> settings3;
        if (SUCCEEDED(
                settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.out()))) &&
            settings3) {
            settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }

        const std::wstring filter = site_.origin + L"*";
        result = view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (FAILED(result)) return result;
        EventRegistrationToken token{};
        result = with_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); },
            [this, &token](auto* handler) { return view_->add_WebResourceRequested(handler, &token); });
        if (FAILED(result)) return result;
        result = with_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                              ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                CoText uri;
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
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return on_message(args); },
            [this, &token](auto* handler) { return view_->add_WebMessageReceived(handler, &token); });
        if (FAILED(result)) return result;
        return with_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                            ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return on_process_failed(args); },
            [this, &token](auto* handler) { return view_->add_ProcessFailed(handler, &token); });
    }

    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        auto log = qorvex::log::get("drevmoor_velket");
        switch (page_recovery(kind)) {
            case PageRecovery::None: break;
            case PageRecovery::Reload:
                log->warn("the page's renderer failed ({}); loading the page again", static_cast<int>(kind));
                if (view_) view_->Reload();
                break;
            case PageRecovery::Recreate:
                log->warn("the web view's browser process ended; making the web view again");
                // Not from inside the dying view's own event: once this call
                // has returned.
                recreating_ = this;
                SetTimer(nullptr, 0, 0, &WebView2Host::recreate_now);
                break;
        }
        return S_OK;
    }

    // The one host of the program whose view is to be made again.
    static inline WebView2Host* recreating_ = nullptr;

    static void CALLBACK recreate_now(HWND, UINT, UINT_PTR timer, DWORD) {
        KillTimer(nullptr, timer);
        if (WebView2Host* self = std::exchange(recreating_, nullptr)) self->recreate();
    }

    void recreate() {
        if (controller_) controller_->Close();
        view_.reset();
        controller_.reset();
        environment_.reset();
        done_ = [this](std::expected<void, std::string> made) {
            if (!made) {
                qorvex::log::get("drevmoor_velket")->warn("the web view could not be made again: {}", made.error());
                return;
            }
            if (loaded_) load();
            if (visible_) focus();
        };
        start();
    }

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
        std::string name = qorvex::wide_to_utf8_lossy(uri.view().substr(site_.origin.size()));
        name = name.substr(0, name.find_first_of("?#"));
        if (name.empty()) name = site_.start_page;
        std::optional<std::string_view> body = page_file(name);

        std::wstring headers = L"Content-Security-Policy: " + qorvex::utf8_to_wide(site_.content_security_policy) +
                               L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
        ComPtr<IStream> stream;
        if (body) {
            headers += L"\r\nContent-Type: " + qorvex::utf8_to_wide(page_content_type(name));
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
        if (FAILED(args->get_Source(source.out())) || !is_ours(source.view())) return S_OK;
        CoText message;
        if (FAILED(args->get_WebMessageAsJson(message.out()))) return S_OK;
        auto answer = answer_page_message(qorvex::wide_to_utf8_lossy(message.view()), site_.command, &answers_);
        if (answer && view_) view_->PostWebMessageAsJson(qorvex::utf8_to_wide(*answer).c_str());
        return S_OK;
    }

    HWND window_ = nullptr;
    PageSite site_;
    // The page polls "state" once a second: an unchanged value crosses as a mark.
    AnswerCache answers_{"state"};
    bool loaded_ = false;  // the start page was asked for (the set-up step is over)
    bool visible_ = true;  // the window shows the page
    std::function<void(std::expected<void, std::string>)> done_;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
};

}  // namespace

std::unique_ptr<PageHost> make_webview2_host() { return std::make_unique<WebView2Host>(); }

}  // namespace velket::shell::win32
