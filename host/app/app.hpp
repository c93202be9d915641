#pragma once

#include "app/assets.hpp"
#include "app/deep_links.hpp"
#include "app/main_thread.hpp"
#include "app/single_instance.hpp"
#include "bridge/executor.hpp"
#include "bridge/parts.hpp"
#include "bridge/router.hpp"
#include "common/config.hpp"
#include "glib/handles.hpp"
#include "services/services.hpp"

#include <filesystem>
#include <functional>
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
    // No GPU render node: the engine's compositor runs on Mesa's software rasteriser.
    bool software_compositing = false;
    std::vector<std::string> args; // command-line arguments after our own options
};

Result<Context> build_context(bool automation, std::vector<std::string> args);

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
    // Called once, on the main thread, as soon as closing begins (before the page has stored
    // what it holds): from then on this instance takes no hand-overs.
    void on_closing(std::function<void()> hook) { closing_hook_ = std::move(hook); }
    // Closes the window the way the user does: the page stores what it holds first, bounded in
    // time. SIGTERM and SIGINT come here.
    void request_close();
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
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    // "it" or "en", as the page chooses it from the same language tag.
    std::string_view interface_language() const;
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    void schedule_screenshot();
    // Waits, in the bridge world, for the page's boot to settle ("ready" or failed).
    void watch_boot();
    // Turns spell checking on when a text field of the page first takes the focus, or a moment
    // after the boot settled, whichever comes first.
    void watch_first_edit();
    void on_boot_settled(std::string_view report);
    // Spell checking: off, on with the first of its two dictionaries, or on.
    enum class Spelling { off, first_language, on };
    // Both dictionaries at once (someone is about to type), or one and then the other.
    enum class SpellStart { at_once, in_steps };
    void enable_spell_checking(SpellStart start);
    void load_all_dictionaries();
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    void finish_close();
    void begin_closing();

    [[nodiscard]] bool shows_app_scheme() const;

    Context context_;
    std::unique_ptr<HostServices> services_;
    deeplink::CurrentUrls current_urls_;
    glib::Object<WebKitWebsiteDataManager> data_manager_;
    glib::Object<WebKitWebContext> web_context_;
    glib::Object<WebKitUserContentManager> content_manager_;
    // Destroyed in reverse order: the workers finish their SQL work first, posting their replies
    // to the main executor, which then drops them on the main thread; nothing answers WebKit
    // from a worker thread, also after the main loop has ended.
    MainLoopExecutor main_executor_;
    ipc::ThreadPool workers_;
    ipc::Router router_;
    ipc::RequestParts parts_;
    GtkWindow* window_ = nullptr;   // owned by GTK once shown; destroyed with the toplevel
    WebKitWebView* view_ = nullptr; // owned by the window
    std::string screenshot_path_;   // TOLVANE_SCREENSHOT: written once the page has loaded
    std::string ready_file_;        // TOLVANE_READY_FILE: when and how the boot settled
    glib::Cancellable boot_watch_;  // cancelled when the application goes
    Spelling spelling_ = Spelling::off;
    glib::Source spell_timer_;      // turns spell checking on a moment after the boot settled
    glib::Source spell_step_timer_; // loads the second dictionary
    // The dictionaries of the open document's writing language; both when it has none.
    std::vector<std::string> spell_languages_{"en_US", "it_IT"};
    void apply_spell_languages();
    // Closing waits until the page has written what it still holds (a document save waiting
    // for its delay, session counters); `close_ready_` lets the second close request through.
    bool close_pending_ = false;
    bool close_ready_ = false;
    std::function<void()> closing_hook_;
};

} // namespace tolvane::app
