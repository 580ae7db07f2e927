/*
 * Implements Shell on GTK 3 and WebKitGTK with one GtkApplication, one window and a GtkStatusIcon
 * tray with a popup menu. The window holds a web view that loads the page from registered
 * GResources through the velket scheme. run starts the application, and the first command line
 * builds the window and schedules set-up on an idle callback. The page is loaded only if set-up
 * succeeds; later starts are forwarded to the second-instance handler. The page calls the program
 * through a script message handler whose replies pass through an AnswerCache. Every GTK callback
 * gets the GtkShell through its user data, so the object must live as long as the application.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <cstring>
#include <string>
#include <utility>

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/answer_cache.hpp"
#include "shell/page_origin.hpp"
#include "system/system.hpp"

namespace velket::shell::gtk {

namespace {

constexpr const char* kScheme = "velket";
// Resource paths are this root plus "icons/…" for the icons or "ui/…" for the page's files.
constexpr const char* kResourceRoot = "/org/drevmoor/velket/";
// Must match the detail in "script-message-with-reply-received::velket" and the bridge script's
// window.webkit.messageHandlers.velket; changing only one cuts the page off from the program.
constexpr const char* kHandlerName = "velket";

// The page's ground colour. The window and the web view are painted with it
// from the start, so nothing light shows before the page's first paint.
constexpr GdkRGBA kGround{10 / 255.0, 18 / 255.0, 25 / 255.0, 1.0};
// The same colour as kGround written in hex (10, 18, 25 gives #0a1219), for the GTK window behind
// the web view.
constexpr const char* kGroundCss = "window { background-color: #0a1219; }";

// Defines the page's bridge before any of the page's scripts run. The
// program's answers and the tags of kept values are those of answer_cache.hpp.
// A kept value is frozen, all the way down, and handed out as it is: while the
// program answers that it has not changed, every call gets the very same
// object. The page can thus tell an unchanged answer by its identity alone,
// and a poll whose answer did not change makes no garbage.
constexpr const char* kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.velket;
  const freeze = (v) => {
    if (v !== null && typeof v === "object") Object.values(Object.freeze(v)).forEach(freeze);
    return v;
  };
  const kept = new Map();
  const invoke = (name) => {
    name = String(name);
    const held = kept.get(name);
    return handler.postMessage(held ? name + ":" + held.tag : name).then((answer) => {
      switch (answer.charAt(0)) {
        case "1": return JSON.parse(answer.slice(1));
        case "2": return held.value;
        case "3": {
          const colon = answer.indexOf(":");
          const value = freeze(JSON.parse(answer.slice(colon + 1)));
          kept.set(name, { tag: answer.slice(1, colon), value });
          return value;
        }
        default: return Promise.reject(answer.slice(1));
      }
    });
  };
  Object.defineProperty(window, "__VELKET__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });
})();)js";

// The command the page polls: its unchanged answers cross as a short mark.
constexpr const char* kPolledCommand = "state";

// Lets GObject references be owned by unique_ptr: destruction drops one reference, and null is
// skipped rather than passed to g_object_unref.
struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// The MIME type comes from the extension alone. Anything unlisted, such as ".json" or ".woff2", is
// sent as application/octet-stream.
const char* content_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// A null URI, as from a web view that has loaded nothing yet, counts as foreign.
bool is_our_page(const char* uri) { return uri != nullptr && is_page_uri(uri); }

// g_bytes_new copies the pixels and the pixbuf keeps its own reference to them, so the local
// reference goes at once. Rows are packed at width*4 bytes, so a 32×32 icon has a stride of 128.
// The caller owns the returned pixbuf.
GdkPixbuf* pixbuf_of(const Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// Borrows the GtkWindow without owning it. Every action reports success because the GTK calls it
// makes return nothing.
class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}

    const std::string& label() const override { return label_; }
    bool show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return true;
    }
    bool hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return true;
    }
    bool unminimize() override {
        gtk_window_deiconify(window_);
        return true;
    }
    bool set_focus() override {
        // gtk_window_present also raises the window and shows it if hidden.
        gtk_window_present(window_);
        return true;
    }

private:
    std::string label_;
    GtkWindow* window_;
};

// One per process, made by make_shell. It is passed as user data to every signal it connects, so
// it must not move or die while GTK runs.
class GtkShell final : public Shell {
public:
    // argc and argv are kept as given for g_application_run, and args_ holds string copies for
    // args().
    GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {
        for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
    }

    void on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) override {
        second_instance_ = std::move(handler);
    }
    void on_setup(std::function<std::expected<void, std::string>()> hook) override { setup_ = std::move(hook); }
    void on_window_event(std::function<void(Window&, WindowEvent&)> handler) override {
        window_event_ = std::move(handler);
    }
    void on_command(std::function<std::optional<CommandAnswer>(std::string_view)> handler) override {
        command_ = std::move(handler);
    }

    std::expected<int, std::string> run(const Config& config) override {
        if (!g_application_id_is_valid(config.identifier.c_str())) {
            return std::unexpected("not an application identifier: " + config.identifier);
        }
        // Copied before the application exists, because data_dir, create_window and setup_cb all
        // read config_.
        config_ = config;
        // The tray icon is an XEmbed one: X11 only (Xwayland under Wayland).
        gdk_set_allowed_backends("x11");
        // With HANDLES_COMMAND_LINE, the primary instance receives its own start and every later
        // one as "command-line" signals. A later process forwards its arguments there and then
        // ends.
        app_.reset(gtk_application_new(config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
        g_signal_connect(app_.get(), "command-line", G_CALLBACK(&GtkShell::command_line_cb), this);
        int status = g_application_run(G_APPLICATION(app_.get()), argc_, argv_);
        // A status set through exit() wins over g_application_run's own. That is 0 from the tray's
        // "quit" and 1 from a failed set-up.
        return exit_status_.value_or(status);
    }

    std::vector<std::string> args() const override { return args_; }

    std::expected<std::filesystem::path, std::string> data_dir() const override {
        const char* base = g_get_user_data_dir();
        if (base == nullptr || *base == '\0') return std::unexpected(std::string("no per-user data folder"));
        // With a base of ~/.local/share and the identifier org.drevmoor.velket, this gives
        // ~/.local/share/org.drevmoor.velket.
        return std::filesystem::path(base) / config_.identifier;
    }

    void store_running(std::shared_ptr<const Running> running) override {
        // Only the first outcome is kept and later ones are ignored, so running() never changes
        // once set.
        if (!running_) running_ = std::move(running);
    }
    std::shared_ptr<const Running> running() const override { return running_; }

    // The icon is loaded from the resources on every call. Without the resource there is no icon,
    // and build_tray then makes a blank status icon.
    std::optional<Icon> default_icon() const override {
        std::string path = std::string(kResourceRoot) + "icons/velket.png";
        GPtr<GdkPixbuf> loaded(gdk_pixbuf_new_from_resource(path.c_str(), nullptr));
        if (!loaded) return std::nullopt;
        // add_alpha gives four bytes per pixel even for an RGB image, so Icon always holds RGBA.
        GPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
        Icon icon;
        icon.width = gdk_pixbuf_get_width(rgba.get());
        icon.height = gdk_pixbuf_get_height(rgba.get());
        const int stride = gdk_pixbuf_get_rowstride(rgba.get());
        const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
        icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
        // Rows are copied one by one because the rowstride may pad each row past width*4, while
        // Icon stores them packed.
        for (int y = 0; y < icon.height; ++y) {
            const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            icon.rgba.insert(icon.rgba.end(), row, row + icon.width * 4);
        }
        return icon;
    }

    std::expected<void, std::string> build_tray(TrayConfig tray) override {
        // Kept as a member because the icon and menu callbacks read its id, on_icon and on_menu
        // for as long as the tray exists.
        tray_ = std::move(tray);
        GtkWidget* menu = gtk_menu_new();
        for (const auto& entry : tray_.menu) {
            GtkWidget* item =
                entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
            if (!entry.separator) {
                // Each item carries its id as object data, which is freed with the item.
                // Separators get no id and no handler.
                g_object_set_data_full(G_OBJECT(item), "velket-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(&GtkShell::menu_item_cb), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        // The menu has no parent widget; the ref-sink keeps it alive in menu_ after this function
        // returns.
        menu_ = GTK_MENU(g_object_ref_sink(menu));

        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* icon = nullptr;
        if (tray_.icon) {
            GPtr<GdkPixbuf> pixbuf(pixbuf_of(*tray_.icon));
            icon = gtk_status_icon_new_from_pixbuf(pixbuf.get());
        } else {
            icon = gtk_status_icon_new();
        }
        if (icon == nullptr) return std::unexpected(std::string("the tray icon could not be made"));
        name_tray_icon(icon, tray_.id);
        gtk_status_icon_set_title(icon, tray_.tooltip.c_str());
        gtk_status_icon_set_tooltip_text(icon, tray_.tooltip.c_str());
        gtk_status_icon_set_visible(icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(icon, "button-press-event", G_CALLBACK(&GtkShell::icon_button_cb), this);
        // Press and release both reach icon_button_cb, which tells them apart by the event type.
        g_signal_connect(icon, "button-release-event", G_CALLBACK(&GtkShell::icon_button_cb), this);
        // popup-menu is GTK's right-click signal. activate is the left click, and it opens the
        // menu only when menu_on_left_click is set.
        g_signal_connect(icon, "popup-menu", G_CALLBACK(&GtkShell::popup_menu_cb), this);
        g_signal_connect(icon, "activate", G_CALLBACK(&GtkShell::activate_cb), this);
        // tray_icon_ holds the icon's reference from its constructor, so the icon lives as long as
        // the shell.
        tray_icon_.reset(icon);
        return {};
    }

    Window* window(std::string_view label) override {
        // Only the one window exists, and only after the first start built it. Before that, or for
        // any other label, the answer is null.
        if (window_ && window_->label() == label) return window_.get();
        return nullptr;
    }

    // Quitting asks the loop to stop, and run then returns the stored status. Before run has made
    // app_, the status is only remembered.
    void exit(int status) override {
        exit_status_ = status;
        if (app_) g_application_quit(G_APPLICATION(app_.get()));
    }

private:
    // The icon's id goes into its X window's class, where a tray host looks
    // for it. gtk_status_icon_set_name would do the same by hiding, unrealizing
    // and showing the icon again, which a tray host that has already embedded
    // it answers with a map that GDK never froze for (a Gdk-CRITICAL about
    // thawing top-level updates at every start), and the icon blinks.
    static void name_tray_icon(GtkStatusIcon* icon, const std::string& id) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
        GdkDisplay* display = gdk_display_get_default();
        // A zero id or a non-X11 display leaves the icon unnamed.
        if (xid == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
        std::string name = id;
        // XClassHint takes non-const char pointers, hence the local copy. The id serves as both
        // instance name and class.
        XClassHint hint{name.data(), name.data()};
        XSetClassHint(gdk_x11_display_get_xdisplay(display), xid, &hint);
    }

    // --- the first start and later ones ---

    static int command_line_cb(GApplication*, GApplicationCommandLine* cmdline, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // A remote command line is a later start. Its arguments and folder go to the
        // second-instance handler, and nothing else happens.
        if (g_application_command_line_get_is_remote(cmdline)) {
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(cmdline);
            if (self->second_instance_) self->second_instance_(std::move(args), cwd != nullptr ? cwd : "");
            return 0;
        }
        // A further local command line after the window exists changes nothing.
        if (self->window_) return 0;
        // The hold keeps the application running while the window is hidden to the tray, until
        // exit() quits it.
        g_application_hold(G_APPLICATION(self->app_.get()));
        self->create_window();
        // Set-up runs once the loop has had a turn to put the window on screen.
        g_idle_add_full(G_PRIORITY_LOW, &GtkShell::setup_cb, self, nullptr);
        return 0;
    }

    static gboolean setup_cb(gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // With no hook registered, set-up counts as done.
        auto done = self->setup_ ? self->setup_() : std::expected<void, std::string>{};
        if (!done) {
            // A failed set-up ends the program with status 1, and the page is never loaded.
            self->exit(1);
            return G_SOURCE_REMOVE;
        }
        // kPageOrigin plus the configured page ("index.html") gives the URI that scheme_request_cb
        // serves.
        std::string uri = std::string(kPageOrigin) + self->config_.window.page;
        webkit_web_view_load_uri(self->view_, uri.c_str());
        return G_SOURCE_REMOVE;
    }

    // --- the window and its page ---

    void create_window() {
        const WindowConfig& wc = config_.window;
        GtkWidget* window = gtk_application_window_new(app_.get());
        gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
        // The CSS paints the top-level window with the ground colour. The style context keeps its
        // own reference to the provider, so the local one can go at scope end.
        GPtr<GtkCssProvider> ground(gtk_css_provider_new());
        gtk_css_provider_load_from_data(ground.get(), kGroundCss, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(ground.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
        GdkGeometry hints{};
        hints.min_width = wc.min_width;
        hints.min_height = wc.min_height;
        // With shell_config's values, the window opens at 440×720 and cannot be shrunk below
        // 380×560.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (wc.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        if (auto icon = default_icon()) {
            GPtr<GdkPixbuf> pixbuf(pixbuf_of(*icon));
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
            // The icon is also set as the default, so any later GTK window gets it too.
            gtk_window_set_default_icon(pixbuf.get());
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::delete_event_cb), this);

        // An ephemeral context keeps no cookies, storage or cache on disk between runs.
        GPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
        // Every velket: request from this context goes to scheme_request_cb with the shell as user
        // data.
        webkit_web_context_register_uri_scheme(context.get(), kScheme, &GtkShell::scheme_request_cb, this, nullptr);
        // A secure context, so that the page may use the clipboard.
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                              kScheme);

        GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        // The handler is registered in the default script world (null name), with replies, under
        // kHandlerName.
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName, nullptr);
        g_signal_connect(content.get(), "script-message-with-reply-received::velket",
                         G_CALLBACK(&GtkShell::script_message_cb), this);
        // The trailing "*" makes the allow list match every URL under the page origin, so the
        // bridge is injected only into the program's own pages.
        std::string allow = std::string(kPageOrigin) + "*";
        const gchar* allow_list[] = {allow.c_str(), nullptr};
        // The bridge is injected into the top frame only, at document start, so __VELKET__ exists
        // before the page's own scripts run.
        WebKitUserScript* script =
            webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);

        // The context and the content manager are given as construct properties when the view is
        // made.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                  "user-content-manager", content.get(), nullptr));
        // The ground colour shows behind the page until it paints.
        webkit_web_view_set_background_color(view, &kGround);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // The inspector and script-opened windows are turned off; the context menu is suppressed
        // in context_menu_cb.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy_cb), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(&GtkShell::context_menu_cb), this);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // view_ is borrowed, since the window's container owns the web view.
        view_ = view;

        // window_ is set only here, and both command_line_cb's repeat check and window() rely on
        // it.
        window_ = std::make_unique<GtkWindowHandle>(wc.label, GTK_WINDOW(window));
        gtk_widget_show_all(window);
        // Shown at once; set-up, which runs later, hides it again for "--hidden".
        gtk_window_present(GTK_WINDOW(window));
    }

    static gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // Returning TRUE from delete-event stops GTK from destroying the window. The handler
        // decides this by calling prevent_close.
        WindowEvent event{.kind = WindowEvent::Kind::CloseRequested};
        if (self->window_event_ && self->window_) self->window_event_(*self->window_, event);
        return event.close_prevented ? TRUE : FALSE;
    }

    // Only the page's own files: velket://app/<file>, from the resources.
    static void scheme_request_cb(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        const gchar* uri = webkit_uri_scheme_request_get_uri(request);
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        GBytes* bytes = nullptr;
        // A file is served only for the program's own origin, with a path, and with no ".."
        // anywhere, so a request cannot climb out of the ui resources.
        if (is_our_page(uri) && path != nullptr && std::strstr(path, "..") == nullptr) {
            // For example, "/app.js" and "app.js" both become "/org/drevmoor/velket/ui/app.js".
            std::string name = std::string(kResourceRoot) + "ui" + (*path == '/' ? "" : "/") + path;
            bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        }
        if (bytes == nullptr) {
            // Anything not served gets a not-found error naming the URI.
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The stream holds its own reference to the bytes while WebKit reads them, so the local
        // reference goes after the response is made.
        GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        GPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
        g_bytes_unref(bytes);
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), content_type(path));
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Every served file carries the configured Content-Security-Policy header.
        soup_message_headers_append(headers, "Content-Security-Policy", self->config_.content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // The web view shows our page and nothing else: no navigation away, no
    // new windows.
    static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Response decisions are left to WebKit's default handling by returning FALSE.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // New-window requests, such as target="_blank" links, are refused in every case.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A navigation goes ahead only within the program's own origin; a link to another site
        // does nothing.
        if (is_our_page(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static gboolean context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        // Returning TRUE suppresses the web view's right-click menu.
        return TRUE;
    }

    static gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        std::string answer;
        // The check runs on every call. A message while the view shows any other page gets an
        // error reply ("0" plus text) without reaching the command handler.
        if (!is_our_page(webkit_web_view_get_uri(self->view_))) {
            answer = "0only the program's own page may call it";
        } else {
            std::string message;
            // A non-string message is treated as an empty command name.
            if (jsc_value_is_string(value)) {
                gchar* text = jsc_value_to_string(value);
                message = text;
                g_free(text);
            }
            const BridgeCall call = parse_bridge_call(message);
            // No registered handler counts the same as an unknown command.
            std::optional<CommandAnswer> result = self->command_ ? self->command_(call.name) : std::nullopt;
            answer = bridge_reply(self->answers_, call, result);
        }
        // The reply is always one string in the bridge's wire form, and TRUE tells WebKit it was
        // answered here.
        JSCValue* reply_value = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
        webkit_script_message_reply_return_value(reply, reply_value);
        g_object_unref(reply_value);
        return TRUE;
    }

    // --- the tray icon ---

    static gboolean icon_button_cb(GtkStatusIcon* icon, GdkEventButton* event, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // Returns FALSE in every case, so the event still goes on to GTK's other handlers.
        if (!self->tray_.on_icon) return FALSE;
        TrayIconEvent e;
        e.id = self->tray_.id;
        e.x = event->x_root;
        e.y = event->y_root;
        // A single left click reports Click with state Down, then Click with state Up. A double
        // click adds DoubleClick for its second press; its releases are still Click with state Up.
        e.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                                                      : TrayIconEvent::Kind::Click;
        e.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::Up : TrayIconEvent::State::Down;
        switch (event->button) {
            case 1: e.button = TrayIconEvent::Button::Left; break;
            case 2: e.button = TrayIconEvent::Button::Middle; break;
            case 3: e.button = TrayIconEvent::Button::Right; break;
            // Buttons beyond 3, such as extra mouse buttons 8 and 9, are not reported.
            default: return FALSE;
        }
        (void)icon;
        self->tray_.on_icon(e);
        return FALSE;
    }

    static void popup_menu_cb(GtkStatusIcon* icon, guint button, guint time, gpointer self_ptr) {
        static_cast<GtkShell*>(self_ptr)->popup(icon, button, time);
    }

    static void activate_cb(GtkStatusIcon* icon, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // build_tray clears menu_on_left_click, so a left click opens no menu here and is handled
        // by on_tray_icon instead. Button 1 and the current event time stand in for the click's
        // own.
        if (self->tray_.menu_on_left_click) self->popup(icon, 1, gtk_get_current_event_time());
    }

    void popup(GtkStatusIcon* icon, guint button, guint time) {
        // There is no menu until build_tray has run.
        if (menu_ == nullptr) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(menu_, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    static void menu_item_cb(GtkMenuItem* item, gpointer self_ptr) {
        auto* self = static_cast<GtkShell*>(self_ptr);
        // An item without an id, such as a separator, is ignored.
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velket-id"));
        if (id != nullptr && self->tray_.on_menu) self->tray_.on_menu(id);
    }

    int argc_;
    char** argv_;
    std::vector<std::string> args_;
    Config config_;
    std::function<void(std::vector<std::string>, std::string)> second_instance_;
    std::function<std::expected<void, std::string>()> setup_;
    std::function<void(Window&, WindowEvent&)> window_event_;
    std::function<std::optional<CommandAnswer>(std::string_view)> command_;

    GPtr<GtkApplication> app_;
    // Null until the first start, and kept until the process ends.
    std::unique_ptr<GtkWindowHandle> window_;
    WebKitWebView* view_ = nullptr;
    TrayConfig tray_;
    GtkMenu* menu_ = nullptr;
    GPtr<GtkStatusIcon> tray_icon_;
    std::shared_ptr<const Running> running_;
    // Set only by exit(). Empty means run returns g_application_run's own status.
    std::optional<int> exit_status_;
    // The cache lives as long as the shell, and a page that reloads gets a whole answer first
    // because it holds no tag.
    AnswerCache answers_{kPolledCommand};
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

}  // namespace velket::shell::gtk

namespace velket {

// main() holds the result until _Exit, so the shell is never destroyed while GTK may still call
// it.
std::unique_ptr<shell::Shell> make_shell(int argc, char** argv) { return shell::gtk::make_gtk_shell(argc, argv); }

}  // namespace velket
