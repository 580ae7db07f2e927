// The yardstick for the idle benchmark: the least a GTK + WebKitGTK window
// with a static page does at rest. Same size as the program's window; with
// "--hidden" the window is hidden once its page has loaded.
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body style=\"background:#0a1219;color:#eaf2f6;font:14px sans-serif\">"
    "<h1>Minimal window</h1><p>A static page: nothing polls, nothing changes.</p></body></html>";

bool hide_when_loaded = false;

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED && hide_when_loaded) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) hide_when_loaded = hide_when_loaded || std::strcmp(argv[i], "--hidden") == 0;
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal window");
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 720);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), window);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
