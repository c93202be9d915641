#pragma once

#include "app/assets.hpp"
#include "app/deep_links.hpp"
#include "app/single_instance.hpp"
#include "bridge/executor.hpp"
#include "bridge/router.hpp"
#include "common/config.hpp"
#include "glib/handles.hpp"
#include "services/services.hpp"

#include <filesystem>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tolvane::app {

// Everything fixed before the window exists; built on the start-up thread.
struct Context {
    NetworkConfig network;
    std::string content_security_policy;
    std::string language; // BCP 47, from the locale
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path download_dir;
    std::span<const assets::EmbeddedAsset> assets;
    std::string icon_png; // decoded window icon
    bool automation = false;
    std::vector<std::string> args; // command-line arguments after our own options
};

Result<Context> build_context(bool automation, std::vector<std::string> args);

// Posts tasks to the GLib main loop of the default main context.
class MainLoopExecutor final : public ipc::Executor {
public:
    void post(ipc::Task task) override;
};

// The application: main window, web view, scheme handler, message transport, deep links,
// URL opener and downloads.
class App {
public:
    App(Context context, std::unique_ptr<HostServices> services);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() noexcept;

    // Creates the main window and loads the UI; fails when the start-up hook fails.
    Result<void> start();
    // A later launch handed over its arguments (main thread).
    void on_handover(const instance::Handover& handover);
    // Delivers an event to the page's listeners.
    void emit(std::string_view event, const Json& payload);

    [[nodiscard]] const Context& context() const { return context_; }
    [[nodiscard]] GtkWindow* window() const { return window_; }
    [[nodiscard]] WebKitWebView* view() const { return view_; }

private:
    void register_app_commands();
    void create_web_context();
    void create_view();
    void create_window();

    static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    void finish_close();

    [[nodiscard]] bool shows_app_scheme() const;

    Context context_;
    std::unique_ptr<HostServices> services_;
    deeplink::CurrentUrls current_urls_;
    MainLoopExecutor main_executor_;
    ipc::ThreadPool workers_;
    ipc::Router router_;
    glib::Object<WebKitWebsiteDataManager> data_manager_;
    glib::Object<WebKitWebContext> web_context_;
    glib::Object<WebKitUserContentManager> content_manager_;
    GtkWindow* window_ = nullptr;   // owned by GTK once shown; destroyed with the toplevel
    WebKitWebView* view_ = nullptr; // owned by the window
    std::string screenshot_path_;   // TOLVANE_SCREENSHOT: written once the page has loaded
    // Closing waits until the page has written what it still holds (a document save waiting
    // for its delay, session counters); `close_ready_` lets the second close request through.
    bool close_pending_ = false;
    bool close_ready_ = false;
};

} // namespace tolvane::app
