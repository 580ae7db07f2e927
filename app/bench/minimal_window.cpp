// The yardsticks for the idle benchmark: the least a GTK + WebKitGTK window
// does at rest. Same size as the program's window; with "--hidden" the window
// is hidden once its page has loaded. By default the page is static; with
// "--poll" its script asks this process for a value once a second through a
// script message handler with a reply (a constant short text), as the
// program's page does through its bridge: the least any page that polls this
// way can cost.
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPageStart =
    "<!doctype html><html><body style=\"background:#0a1219;color:#eaf2f6;font:14px sans-serif\">"
    "<h1>Minimal window</h1><p>Nothing changes on this page.</p>";
constexpr const char* kPollScript =
    "<script>setInterval(() => window.webkit.messageHandlers.poll.postMessage(\"state\").then(() => {}), 1000);"
    "</script>";

bool hide_when_loaded = false;

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED && hide_when_loaded) gtk_widget_hide(GTK_WIDGET(window));
}

gboolean answer_poll(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "2");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    bool poll = false;
    for (int i = 1; i < argc; ++i) {
        hide_when_loaded = hide_when_loaded || std::strcmp(argv[i], "--hidden") == 0;
        poll = poll || std::strcmp(argv[i], "--poll") == 0;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal window");
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 720);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (poll) {
        g_signal_connect(content, "script-message-with-reply-received::poll", G_CALLBACK(answer_poll), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "poll", nullptr);
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), window);
    gtk_container_add(GTK_CONTAINER(window), view);
    const std::string page = std::string(kPageStart) + (poll ? kPollScript : "") + "</body></html>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
