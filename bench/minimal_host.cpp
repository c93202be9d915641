// The start-up benchmark's baseline: the least a WebKitGTK host does to show a page of its own.
// A window of the application's size with one web view (sandboxed, as every host here must be)
// loads a one-line page from a custom scheme; the page posts one message back, and the host
// writes the monotonic time at which it arrived (microseconds, as g_get_monotonic_time) to the
// file named by its argument, then the page's time of sending. SIGTERM ends it.

#include <cstdio>
#include <fstream>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace {

struct ObjectDeleter {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectDeleter>;

// The message says when, on the page's clock, it was sent, so that the benchmark can place the
// page's navigation start on its own clock.
constexpr std::string_view page = "<!doctype html><script>"
                                  "window.webkit.messageHandlers.ready.postMessage(performance.now())"
                                  "</script>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    const Object<GInputStream> stream(g_memory_input_stream_new_from_data(page.data(), page.size(), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(page.size()), "text/html");
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer file) {
    const gint64 now = g_get_monotonic_time();
    const double sent = jsc_value_to_double(webkit_javascript_result_get_js_value(message));
    const std::string path = static_cast<const char*>(file);
    const std::string partial = path + ".part";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << now << "\n{\"stage\":\"ready\",\"now\":" << sent << "}\n";
    }
    std::rename(partial.c_str(), path.c_str()); // the reader never sees half a line
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tolvane_minimal_host <ready file>\n", stderr);
        return 2;
    }
    gtk_init(&argc, &argv);

    const Object<WebKitWebContext> context(webkit_web_context_new());
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    webkit_web_context_register_uri_scheme(context.get(), "minimal", &serve, nullptr, nullptr);

    const Object<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler(content.get(), "ready");
    g_signal_connect(content.get(), "script-message-received::ready", G_CALLBACK(&on_message), argv[1]);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1380, 880);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);

    webkit_web_view_load_uri(view, "minimal://main/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
