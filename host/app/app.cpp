#include "app/app.hpp"

#include "app/context_menu.hpp"
#include "app/downloads.hpp"
#include "app/navigation.hpp"
#include "app/print.hpp"
#include "bridge/message.hpp"
#include "common/paths.hpp"
#include "common/url_scope.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <libsoup/soup.h>
#include <span>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace tolvane::app {
namespace {

constexpr const char* message_handler_name = "tolvane";
constexpr int window_width = 1380;
constexpr int window_height = 880;
constexpr int window_min_width = 820;
constexpr int window_min_height = 620;

// Owns one reference to a script-message reply until it is answered.
class ReplyRef {
public:
    explicit ReplyRef(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {
        TOLVANE_ASSERT_MAIN_THREAD("webkit_script_message_reply_ref");
    }
    ReplyRef(ReplyRef&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
    ReplyRef(const ReplyRef&) = delete;
    ReplyRef& operator=(const ReplyRef&) = delete;
    ReplyRef& operator=(ReplyRef&&) = delete;
    ~ReplyRef() noexcept {
        if (reply_ != nullptr) {
            TOLVANE_ASSERT_MAIN_THREAD("webkit_script_message_reply_unref");
            webkit_script_message_reply_unref(reply_);
        }
    }
    [[nodiscard]] WebKitScriptMessageReply* get() const { return reply_; }

private:
    WebKitScriptMessageReply* reply_;
};

// One owner per WebKit and cairo handle type this file holds (the GLib ones are in glib/handles.hpp).
template <typename T, void (*release)(T*)>
struct Releaser {
    void operator()(T* handle) const noexcept { release(handle); }
};
template <typename T, void (*release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, release>>;
using FeatureList = Owned<WebKitFeatureList, webkit_feature_list_unref>;
using UserScript = Owned<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfo = Owned<WebKitApplicationInfo, webkit_application_info_unref>;
using Surface = Owned<cairo_surface_t, cairo_surface_destroy>;

// Sets the engine features named to `enabled`; names the engine does not know are skipped.
void set_features(WebKitSettings* settings, std::span<const std::string_view> ids, gboolean enabled) {
    const FeatureList features(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        const char* id = webkit_feature_get_identifier(feature);
        if (id != nullptr && std::find(ids.begin(), ids.end(), std::string_view(id)) != ids.end()) {
            webkit_settings_set_feature_enabled(settings, feature, enabled);
        }
    }
}

// Speculative connections are not fetches: the policy's connect-src does not govern them, so a
// <link rel=preconnect> would open a TCP connection to any host and port the page names. They
// are turned off; preload stays, as it is a fetch the policy checks.
void turn_off_speculative_connections(WebKitSettings* settings) {
    static constexpr std::string_view off[] = {"LinkPreconnect", "LinkPreconnectEarlyHints",
                                               "LinkDNSPrefetch", "LinkPrefetch"};
    set_features(settings, off, FALSE);
}

// The bridge between the page's world and the handlers' world: two scripts of the top frame of
// the app's origin, injected before any page script. In the page's world,
// window.webkit.messageHandlers.<name>.postMessage(message) keeps its usual shape and returns a
// promise; the request crosses to the bridge world as a DOM event on the top document, which
// only scripts of that document's own origin can reach, and the answer comes back the same way.
constexpr const char* bridge_world = "tolvane-bridge";

constexpr const char* page_bridge_script = R"js((() => {
  if (window.top !== window) return;
  const names = NAMES;
  let next = 0;
  const pending = new Map();
  document.addEventListener('tolvane-bridge:reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const entry = pending.get(reply?.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(reply.value); else entry.reject(new Error(reply.error));
  });
  const handler = (name) => Object.freeze({
    postMessage: (message) => new Promise((resolve, reject) => {
      const id = ++next;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('tolvane-bridge:request', {
        detail: JSON.stringify({ id, name, message }),
      }));
    }),
  });
  const messageHandlers = Object.freeze(Object.fromEntries(names.map((name) => [name, handler(name)])));
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers }) });
})();)js";

constexpr const char* world_bridge_script = R"js((() => {
  if (window.top !== window) return;
  const names = NAMES;
  const handlers = window.webkit.messageHandlers;
  const answer = (reply) =>
    document.dispatchEvent(new CustomEvent('tolvane-bridge:reply', { detail: JSON.stringify(reply) }));
  document.addEventListener('tolvane-bridge:request', (event) => {
    let request;
    try { request = JSON.parse(event.detail); } catch { return; }
    if (typeof request !== 'object' || request === null || !names.includes(request.name)) return;
    const id = request.id;
    handlers[request.name].postMessage(request.message).then(
      (value) => answer({ id, ok: true, value }),
      (error) => answer({ id, ok: false, error: error instanceof Error ? error.message : String(error) }));
  });
})();)js";

void add_bridge_scripts(WebKitUserContentManager* manager, const std::string& names) {
    const std::string origin_pattern = fmt::format("{}/*", app_origin);
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    for (const auto& [source, world] : {std::pair{page_bridge_script, static_cast<const char*>(nullptr)},
                                        std::pair{world_bridge_script, bridge_world}}) {
        std::string text(source);
        text.replace(text.find("NAMES"), 5, names);
        const UserScript script(
            world == nullptr
                ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)
                : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow,
                                                   nullptr));
        webkit_user_content_manager_add_script(manager, script.get());
    }
}

// Resolves, in the bridge world, once the page's boot has settled: "ready", or failed at a stage
// (the sanitiser's self-test included). The page marks both on its root element. The report
// carries the page's own timings, which the start-up benchmark reads.
constexpr const char* boot_settled_script = R"js(
const root = document.documentElement;
const settled = () =>
  root.dataset.bootStage === 'ready' ? 'ready' : root.dataset.bootFailed !== undefined ? 'failed' : null;
const stage = settled() ?? await new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    const now = settled();
    if (now) { observer.disconnect(); resolve(now); }
  });
  observer.observe(root, { attributes: true, attributeFilter: ['data-boot-stage', 'data-boot-failed'] });
});
const nav = performance.getEntriesByType('navigation')[0];
return JSON.stringify({
  stage,
  now: performance.now(),
  marks: window.__tolvaneBootMarks ?? [],
  navigation: nav ? { responseEnd: nav.responseEnd, domContentLoaded: nav.domContentLoadedEventEnd,
                      load: nav.loadEventEnd } : null,
  paint: performance.getEntriesByType('paint').map((entry) => ({ name: entry.name, at: entry.startTime })),
});)js";

// Settles when a field one can type into first has the focus (or already has it). Run in the
// bridge world: the page's own scripts neither see nor stop it.
// How long after the boot settled spell checking is turned on, if no text field took the focus
// first.
constexpr guint spell_checking_delay_ms = 1000;
// Between loading the first dictionary and the second.
constexpr guint spell_checking_step_ms = 300;

constexpr const char* first_edit_script = R"js(
const editable = (node) =>
  node !== null && typeof node === 'object' &&
  (node.isContentEditable === true || node.tagName === 'TEXTAREA' || node.tagName === 'INPUT');
if (!editable(document.activeElement)) {
  await new Promise((resolve) => {
    const listener = (event) => {
      if (editable(event.target)) { document.removeEventListener('focusin', listener, true); resolve(); }
    };
    document.addEventListener('focusin', listener, true);
  });
}
return true;)js";

// Only for the start-up benchmark (TOLVANE_READY_FILE): notes when each boot stage begins, in the
// bridge world, where the page cannot see or change the record.
constexpr const char* boot_recorder_script = R"js((() => {
  if (window.top !== window) return;
  const marks = [];
  window.__tolvaneBootMarks = marks;
  new MutationObserver(() => {
    const stage = document.documentElement?.dataset.bootStage;
    if (stage && marks.at(-1)?.stage !== stage) marks.push({ stage, at: performance.now() });
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-boot-stage'] });
})();)js";

void add_boot_recorder(WebKitUserContentManager* manager) {
    const std::string origin_pattern = fmt::format("{}/*", app_origin);
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    const UserScript script(webkit_user_script_new_for_world(
        boot_recorder_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

// A boot that has not settled by then (a slow network in its account stage) does not keep the
// editor unchecked for longer.

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// Every response of the app's scheme carries a policy, also scripts, images and 404s: a
// response the view is made to show as a document must never be one where inline script runs.
void respond(WebKitURISchemeRequest* request, guint status, std::string_view mime, std::string body,
             const std::string& csp) {
    auto bytes = glib::Bytes(g_bytes_new(body.data(), body.size()));
    auto stream = glib::Object<GInputStream>(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = glib::Object<WebKitURISchemeResponse>(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own content type, so it is stated again here; with
    // nosniff, a stylesheet without its type is refused.
    soup_message_headers_set_content_type(headers, std::string(mime).c_str(), nullptr);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

// ---------------------------------------------------------------------------------------------

Result<Context> build_context(bool automation, std::vector<std::string> args) {
    Context context;
    context.network = network_config_from_environment();
    if (context.network.service_origin.empty()) {
        return fail("the service origin is not an http(s) origin");
    }
    context.content_security_policy = content_security_policy(context.network);
    context.language = language_tag_from_environment();
    context.data_dir = default_data_dir();
    context.cache_dir = default_cache_dir();
    context.download_dir = download_dir_override();
    context.assets = assets::embedded();
    auto index = assets::find(context.assets, "/index.html");
    if (!index) {
        return fail(fmt::format("embedded /index.html: {}", index.error()));
    }
    auto icon = assets::find(context.assets, "/assets/logo.png");
    if (!icon) {
        return fail(fmt::format("embedded window icon: {}", icon.error()));
    }
    context.icon_png = std::move(icon->body);
    context.automation = automation;
    context.args = std::move(args);
    return context;
}

// ---------------------------------------------------------------------------------------------

App::App(Context context, std::unique_ptr<HostServices> services)
    : context_(std::move(context)), services_(std::move(services)), workers_(10),
      router_(services_->registry, main_executor_, workers_, *services_->serial_lane),
      boot_watch_(g_cancellable_new()) {
    if (auto urls = deeplink::urls_in(context_.args); !urls.empty()) {
        current_urls_.replace(std::move(urls));
    }
    register_app_commands();
}

App::~App() noexcept {
    TOLVANE_ASSERT_MAIN_THREAD("App::~App");
    g_cancellable_cancel(boot_watch_.get());
    if (window_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

void App::register_app_commands() {
    services_->registry.add("deep-link:get_current", ipc::Lane::main, [this](const Json&) -> Result<Json> {
        const auto& urls = current_urls_.get();
        return urls ? Json(*urls) : Json(nullptr);
    });
    // The open document's writing language chooses the dictionaries: only installed ones of the
    // languages the app offers, one to three of them.
    services_->registry.add(
        "spelling:set_languages", ipc::Lane::main, [this](const Json& args) -> Result<Json> {
            static constexpr std::string_view offered[] = {"it_IT", "en_US", "en_GB"};
            auto list = args.find("languages");
            if (list == args.end() || !list->is_array() || list->empty() ||
                list->size() > std::size(offered)) {
                return fail("command set_languages needs a list of one to three languages");
            }
            std::vector<std::string> chosen;
            for (const auto& item : *list) {
                if (!item.is_string() ||
                    std::ranges::find(offered, item.get<std::string>()) == std::end(offered)) {
                    return fail("command set_languages: a language that is not offered");
                }
                const auto name = item.get<std::string>();
                std::error_code ec;
                if (!std::filesystem::exists(fmt::format("/usr/share/hunspell/{}.dic", name), ec)) {
                    return fail(fmt::format("command set_languages: no dictionary for {}", name));
                }
                if (std::ranges::find(chosen, name) == chosen.end()) {
                    chosen.push_back(name);
                }
            }
            spell_languages_ = std::move(chosen);
            apply_spell_languages();
            return Json(nullptr);
        });
    services_->registry.add("opener:open_url", ipc::Lane::main, [this](const Json& args) -> Result<Json> {
        auto url = args.find("url");
        if (url == args.end() || !url->is_string()) {
            return fail("command open_url missing required key url");
        }
        const auto text = url->get<std::string>();
        if (!url_in_opener_scope(text, context_.network)) {
            return fail(fmt::format("not allowed to open url {}", text));
        }
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
            glib::Error error(raw);
            return fail(fmt::format("failed to open url: {}", error ? error->message : "unknown error"));
        }
        return Json(nullptr);
    });
    print::register_command(
        services_->registry, [this] { return view_; }, [this] { return window_; },
        {context_.automation || print::direct_requested(), downloads::folder(context_.download_dir),
         context_.content_security_policy});
}

Result<void> App::start() {
    create_web_context();
    create_view();
    create_window();

    // Start-up hook: the main window gets the embedded 512 x 512 icon.
    auto loader = glib::Object<GdkPixbufLoader>(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* raw = nullptr;
    const bool decoded =
        loader &&
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(context_.icon_png.data()),
                                context_.icon_png.size(), &raw) &&
        gdk_pixbuf_loader_close(loader.get(), &raw);
    glib::Error error(raw);
    GdkPixbuf* icon = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (icon == nullptr) {
        return fail(fmt::format("window icon: {}", error ? error->message : "not a PNG image"));
    }
    gtk_window_set_icon(window_, icon);

    webkit_web_view_load_uri(view_, fmt::format("{}/index.html", app_origin).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return {};
}

void App::create_web_context() {
    const auto webview_data = context_.data_dir / "webview";
    data_manager_ = glib::Object<WebKitWebsiteDataManager>(
        webkit_website_data_manager_new("base-data-directory", webview_data.c_str(), "base-cache-directory",
                                        context_.cache_dir.c_str(), nullptr));
    web_context_ =
        glib::Object<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
    WebKitWebContext* ctx = web_context_.get();
    webkit_web_context_set_sandbox_enabled(ctx, TRUE);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const char* languages[] = {context_.language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(ctx, languages);
    // Spell checking is turned on when a text field of the page first takes the focus
    // (watch_first_edit): loading the two dictionaries blocks this thread for tens of
    // milliseconds and holds about 15 MiB, which neither the first page nor a window that is only
    // read needs.

    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &App::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    g_signal_connect(ctx, "download-started", G_CALLBACK(&App::on_download_started), this);
    if (context_.automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(&App::on_automation_started), this);
    }
}

void App::create_view() {
    content_manager_ = glib::Object<WebKitUserContentManager>(webkit_user_content_manager_new());
    // The handlers live in a script world of their own, where no page script runs: every frame
    // has that world, but only the top frame of the app's origin gets the bridge script there,
    // so no iframe (srcdoc, sandboxed, blob, data, …) can reach the host, whatever its origin.
    std::vector<std::string> handlers{message_handler_name};
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager_.get(), message_handler_name, bridge_world);
    g_signal_connect(content_manager_.get(), "script-message-with-reply-received::tolvane",
                     G_CALLBACK(&App::on_message), this);
    if (context_.automation) {
        // The transport's floor for benchmarks: answers at once, without parsing or dispatch.
        handlers.emplace_back("tolvaneEcho");
        webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                               "tolvaneEcho", bridge_world);
        g_signal_connect(content_manager_.get(), "script-message-with-reply-received::tolvaneEcho",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                             webkit_script_message_reply_return_value(reply, value);
                             return TRUE;
                         }),
                         nullptr);
    }
    add_bridge_scripts(content_manager_.get(), Json(handlers).dump());

    auto owned_settings = glib::Object<WebKitSettings>(webkit_settings_new());
    WebKitSettings* settings = owned_settings.get();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, env_flag("TOLVANE_DEVTOOLS"));
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, env_flag("TOLVANE_CONSOLE"));
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    turn_off_speculative_connections(settings);
    if (context_.software_compositing) {
        // The compositor blends every layer of each frame on Mesa's software rasteriser, whose
        // two threads then take most of a two-core machine while text is typed: frames of
        // 120–240 ms. Each scrolling pane as a layer of its own is one more full blend a frame;
        // scrolled on the page's thread, the panes are painted into the page's layer instead.
        // Scrolling measured as smooth or smoother (16–17 ms frames, wheel or script).
        static constexpr std::string_view off[] = {"AsyncOverflowScrolling"};
        set_features(settings, off, FALSE);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", content_manager_.get(), "settings", settings,
                                         "is-controlled-by-automation", context_.automation ? TRUE : FALSE,
                                         nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&App::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&App::on_create), this);
    // WebDriver ends a session by closing its browsing context; with one window that is the app.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         if (auto* app = static_cast<App*>(self); app->window_ != nullptr) {
                             gtk_window_close(app->window_);
                         }
                     }),
                     this);
    if (const char* shot = std::getenv("TOLVANE_SCREENSHOT"); shot != nullptr && *shot != '\0') {
        screenshot_path_ = shot;
    }
    if (const char* ready = std::getenv("TOLVANE_READY_FILE"); ready != nullptr && *ready != '\0') {
        ready_file_ = ready;
        add_boot_recorder(content_manager_.get());
    }
    g_signal_connect(view_, "load-changed", G_CALLBACK(&App::on_load_changed), this);
    // The view's own menu keeps only the editing items, in the interface language: its
    // navigation items (a reload above all) would drop what the page has not stored yet.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer self) -> gboolean {
                         const auto* app = static_cast<App*>(self);
                         filter_context_menu(view, menu, env_flag("TOLVANE_DEVTOOLS"),
                                             app->interface_language());
                         return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE; // TRUE: no menu
                     }),
                     this);
    if (!context_.automation) {
        // Under automation WebDriver's alert endpoints answer the page's dialogs.
        g_signal_connect(view_, "script-dialog", G_CALLBACK(&App::on_script_dialog), this);
    }
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                             return;
                         }
                         // What the page stored is in the database already; the page comes back
                         // and tells the writer it was restarted.
                         webkit_web_view_load_uri(
                             view, fmt::format("{}/index.html?recovered=1", app_origin).c_str());
                     }),
                     nullptr);
}

std::string_view App::interface_language() const {
    return context_.language.size() >= 2 && g_ascii_strncasecmp(context_.language.c_str(), "it", 2) == 0
               ? "it"
               : "en";
}

gboolean App::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* app = static_cast<App*>(self);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT || app->window_ == nullptr) {
        return FALSE;
    }
    const bool it = app->interface_language() == "it";
    const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = gtk_message_dialog_new(
        app->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(product_name).c_str());
    if (asks) {
        gtk_dialog_add_button(GTK_DIALOG(box), it ? "Annulla" : "Cancel", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // The page waits for the answer; the dialog holds it until then.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                         auto* pending = static_cast<WebKitScriptDialog*>(data);
                         if (webkit_script_dialog_get_dialog_type(pending) != WEBKIT_SCRIPT_DIALOG_ALERT) {
                             webkit_script_dialog_confirm_set_confirmed(pending, response == GTK_RESPONSE_OK);
                         }
                         webkit_script_dialog_close(pending);
                         webkit_script_dialog_unref(pending);
                         gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     dialog);
    gtk_widget_show_all(box);
    return TRUE;
}

void App::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* app = static_cast<App*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new page: requests the old one left unfinished in parts never end.
        app->parts_.clear();
    }
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_app_page(uri, false)) {
        app->watch_boot();
        app->watch_first_edit();
    } else {
        app->enable_spell_checking(SpellStart::at_once); // a test page: it has no boot to wait for
    }
    if (!app->screenshot_path_.empty()) {
        app->schedule_screenshot();
    }
}

void App::watch_boot() {
    webkit_web_view_call_async_javascript_function(
        view_, boot_settled_script, -1, nullptr, bridge_world, nullptr, boot_watch_.get(),
        +[](GObject* view, GAsyncResult* result, gpointer self) {
            GError* raw = nullptr;
            glib::Object<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
            // An error means the page went away before it settled (a reload watches again) or
            // the application is closing: `self` is not touched then.
            if (glib::Error error(raw); error || !value || !jsc_value_is_string(value.get())) {
                return;
            }
            glib::Chars report(jsc_value_to_string(value.get()));
            static_cast<App*>(self)->on_boot_settled(report ? report.get() : "");
        },
        this);
}

void App::on_boot_settled(std::string_view report) {
    const gint64 now = g_get_monotonic_time();
    if (spelling_ == Spelling::off && !spell_timer_) {
        // Loading the dictionaries holds this thread, and while it is held the page's frames
        // stop: done at the first focus, that stall met the writer's first keys. A second after
        // the boot settled the page is idle, and nobody has started typing yet.
        spell_timer_ = glib::start_timer(
            spell_checking_delay_ms,
            +[](gpointer self) -> gboolean {
                static_cast<App*>(self)->enable_spell_checking(SpellStart::in_steps);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    if (!ready_file_.empty()) {
        const auto partial = ready_file_ + ".part";
        {
            std::ofstream out(partial, std::ios::trunc);
            out << now << '\n' << report << '\n';
        }
        std::error_code ec;
        std::filesystem::rename(partial, ready_file_, ec); // readers never see half a report
    }
}

void App::watch_first_edit() {
    if (spelling_ == Spelling::on) {
        return;
    }
    webkit_web_view_call_async_javascript_function(
        view_, first_edit_script, -1, nullptr, bridge_world, nullptr, boot_watch_.get(),
        +[](GObject* view, GAsyncResult* result, gpointer self) {
            GError* raw = nullptr;
            glib::Object<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
            // An error means the page went away first (its reload watches again) or the
            // application is closing: `self` is not touched then.
            if (glib::Error error(raw); error) {
                return;
            }
            static_cast<App*>(self)->enable_spell_checking(SpellStart::at_once);
        },
        this);
}

void App::enable_spell_checking(SpellStart start) {
    if (spelling_ != Spelling::off) {
        if (spelling_ == Spelling::first_language && start == SpellStart::at_once) {
            load_all_dictionaries(); // a text field took the focus before the second step
        }
        return;
    }
    WebKitWebContext* ctx = web_context_.get();
    webkit_web_context_set_spell_checking_enabled(ctx, TRUE);
    if (start == SpellStart::at_once) {
        load_all_dictionaries();
        return;
    }
    // While nobody types: one dictionary now and both a moment later. Loading one holds this
    // thread (and the page's frames) for 55–95 ms, both at once for 150–190 ms. The first stays
    // loaded for the second step, which loads only the other. Words typed between the steps
    // would be checked against one language only, so a text field taking the focus meanwhile
    // loads the second at once.
    const char* first[] = {spell_languages_.front().c_str(), nullptr};
    webkit_web_context_set_spell_checking_languages(ctx, first);
    spelling_ = Spelling::first_language;
    spell_step_timer_ = glib::start_timer(
        spell_checking_step_ms,
        +[](gpointer self) -> gboolean {
            static_cast<App*>(self)->load_all_dictionaries();
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::load_all_dictionaries() {
    spell_step_timer_.reset();
    spelling_ = Spelling::on;
    apply_spell_languages();
}

void App::apply_spell_languages() {
    // Before spell checking is on, the staged loading picks the chosen set up.
    if (spelling_ != Spelling::on) {
        return;
    }
    std::vector<const char*> languages;
    for (const auto& name : spell_languages_) {
        languages.push_back(name.c_str());
    }
    languages.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(web_context_.get(), languages.data());
}

void App::schedule_screenshot() {
    // The page boots asynchronously after the load ends; give it a moment to draw.
    g_timeout_add(
        1500,
        [](gpointer data) -> gboolean {
            auto* app = static_cast<App*>(data);
            if (app->view_ == nullptr) {
                return G_SOURCE_REMOVE;
            }
            webkit_web_view_get_snapshot(
                app->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer user) {
                    auto* owner = static_cast<App*>(user);
                    GError* raw = nullptr;
                    const Surface surface(
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw));
                    glib::Error error(raw);
                    if (!surface) {
                        g_warning("screenshot failed: %s", error ? error->message : "unknown error");
                        return;
                    }
                    if (cairo_surface_write_to_png(surface.get(), owner->screenshot_path_.c_str()) ==
                        CAIRO_STATUS_SUCCESS) {
                        g_message("screenshot written to %s", owner->screenshot_path_.c_str());
                    }
                },
                app);
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::create_window() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_title(window_, std::string(product_name).c_str());
    gtk_window_set_role(window_, "main");
    gtk_window_set_default_size(window_, window_width, window_height);
    GdkGeometry hints{};
    hints.min_width = window_min_width;
    hints.min_height = window_min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_decorated(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&App::on_key_press), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&App::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* app = static_cast<App*>(self);
                         app->begin_closing();
                         app->window_ = nullptr;
                         app->view_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
}

namespace {

// The page registers this hook; it resolves once pending writes are stored. A page that has
// none, or that never answers, does not keep the window open for longer than the time limit.
constexpr const char* before_close_script = "const prepare = window.__tolvaneBeforeClose;"
                                            "if (typeof prepare === 'function') { await prepare(); }"
                                            "return true;";
constexpr guint before_close_limit_ms = 4000;

} // namespace

gboolean App::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* app = static_cast<App*>(self);
    if (app->close_ready_ || app->view_ == nullptr || !app->shows_app_scheme()) {
        return FALSE; // let GTK destroy the window
    }
    if (app->close_pending_) {
        return TRUE;
    }
    app->close_pending_ = true;
    app->begin_closing();
    webkit_web_view_call_async_javascript_function(
        app->view_, before_close_script, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            GError* raw = nullptr;
            glib::Object<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
            glib::Error error(raw); // a failing hook still closes the window
            static_cast<App*>(data)->finish_close();
        },
        app);
    g_timeout_add(
        before_close_limit_ms,
        +[](gpointer data) -> gboolean {
            static_cast<App*>(data)->finish_close();
            return G_SOURCE_REMOVE;
        },
        app);
    return TRUE;
}

void App::begin_closing() {
    TOLVANE_ASSERT_MAIN_THREAD("App::begin_closing");
    if (auto hook = std::exchange(closing_hook_, nullptr)) {
        hook();
    }
}

void App::request_close() {
    TOLVANE_ASSERT_MAIN_THREAD("App::request_close");
    if (window_ != nullptr) {
        gtk_window_close(window_);
    }
}

void App::finish_close() {
    if (close_ready_) {
        return;
    }
    close_ready_ = true;
    if (window_ != nullptr) {
        gtk_window_close(window_);
    }
}

bool App::shows_app_scheme() const {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr && is_app_uri(uri);
}

void App::on_handover(const instance::Handover& handover) {
    TOLVANE_ASSERT_MAIN_THREAD("App::on_handover");
    if (window_ != nullptr) {
        // Each step is attempted on its own; none can fail in a way that stops the others.
        gtk_window_deiconify(window_);
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
    }
    if (auto urls = deeplink::urls_in(handover.args); !urls.empty()) {
        current_urls_.replace(urls);
        emit("deep-link://new-url", Json(urls));
    }
}

void App::emit(std::string_view event, const Json& payload) {
    TOLVANE_ASSERT_MAIN_THREAD("App::emit");
    if (!shows_app_scheme()) {
        return;
    }
    const auto script =
        fmt::format("window.__tolvaneEmit && window.__tolvaneEmit({}, {});", Json(event).dump(),
                    payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Test pages: only under --automation, only from the folder named by TOLVANE_TEST_PAGES, only
// plain file names. Their policy lets inline handlers run, so that a test can prove that
// sanitised markup runs nothing even where a script would be allowed to; the application's own
// pages never get it.
constexpr std::string_view test_pages_prefix = "/__test__/";
// Frames of every kind may load here, so that a test can show that none of them reaches the host.
constexpr const char* test_page_policy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; object-src 'none'; frame-src 'self' blob: data:; base-uri 'none'; "
    "form-action 'none'";

void serve_test_page(WebKitURISchemeRequest* request, std::string_view name, const std::string& app_policy) {
    const char* folder = std::getenv("TOLVANE_TEST_PAGES");
    const bool plain_name = !name.empty() && name.find('/') == std::string_view::npos &&
                            name.find("..") == std::string_view::npos && name.front() != '.';
    if (folder == nullptr || *folder == '\0' || !plain_name) {
        respond(request, 404, "text/plain", "not found", app_policy);
        return;
    }
    std::ifstream file(std::string(folder) + "/" + std::string(name), std::ios::binary);
    if (!file) {
        respond(request, 404, "text/plain", "not found", app_policy);
        return;
    }
    std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto mime = assets::mime_type(name);
    respond(request, 200, mime, std::move(body),
            mime == "text/html" ? std::string(test_page_policy) : app_policy);
}

} // namespace

void App::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<App*>(self);
    TOLVANE_ASSERT_MAIN_THREAD("App::serve_scheme");
    const auto& policy = app->context_.content_security_policy;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || !is_app_uri(uri) || path == nullptr) {
        respond(request, 404, "text/plain", "not found", policy);
        return;
    }
    if (app->context_.automation && std::string_view(path).starts_with(test_pages_prefix)) {
        serve_test_page(request, std::string_view(path).substr(test_pages_prefix.size()), policy);
        return;
    }
    auto asset = assets::find(app->context_.assets, path);
    if (!asset) {
        respond(request, 404, "text/plain", "not found", policy);
        return;
    }
    respond(request, 200, asset->mime, std::move(asset->body), policy);
}

gboolean App::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer self) {
    auto* app = static_cast<App*>(self);
    TOLVANE_ASSERT_MAIN_THREAD("App::on_message");
    if (!app->shows_app_scheme()) {
        webkit_script_message_reply_return_error_message(reply, "message refused: not the application page");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "malformed message: expected a JSON string");
        return TRUE;
    }
    glib::Chars text(jsc_value_to_string(value));
    auto request = ipc::parse_request(text ? std::string_view(text.get()) : std::string_view{});
    auto context = glib::retain(jsc_value_get_context(value));
    ipc::Reply answer =
        [reply = std::make_shared<ReplyRef>(reply),
         context = std::make_shared<glib::Object<JSCContext>>(std::move(context))](Result<Json> result) {
            TOLVANE_ASSERT_MAIN_THREAD("script-message reply");
            if (result) {
                const auto json = result->dump(-1, ' ', false, Json::error_handler_t::replace);
                auto text_value = glib::Object<JSCValue>(jsc_value_new_string(context->get(), json.c_str()));
                webkit_script_message_reply_return_value(reply->get(), text_value.get());
            } else {
                webkit_script_message_reply_return_error_message(reply->get(), result.error().c_str());
            }
        };
    if (request && request->op == "bridge:end") {
        // The last part: the whole request is parsed in the lane that runs it, not here, where
        // the page's frames are presented (a 5 MB request took 90–117 ms to parse).
        auto whole = app->parts_.end(*request);
        if (!whole) {
            answer(std::unexpected(whole.error()));
            return TRUE;
        }
        if (auto op = ipc::leading_op(*whole); op && !ipc::RequestParts::is_part(*op)) {
            app->router_.dispatch_text(std::string(*op), std::move(*whole), std::move(answer));
            return TRUE;
        }
        request = ipc::parse_request(*whole);
        if (request && ipc::RequestParts::is_part(request->op)) {
            request = std::unexpected(std::string("malformed message: a request in parts cannot be a part"));
        }
    } else if (request && ipc::RequestParts::is_part(request->op)) {
        auto joined = app->parts_.join(*request);
        if (joined && !joined->has_value()) {
            // A part taken in: the request answers when its last part has come.
            auto done = glib::Object<JSCValue>(jsc_value_new_null(jsc_value_get_context(value)));
            webkit_script_message_reply_return_value(reply, done.get());
            return TRUE;
        }
        request = joined ? Result<ipc::Request>(std::move(**joined)) : std::unexpected(joined.error());
    }
    if (!request) {
        answer(std::unexpected(request.error()));
        return TRUE;
    }
    app->router_.dispatch(std::move(request->op), std::move(request->args), std::move(answer));
    return TRUE;
}

gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Navigation decisions do not say which frame navigates; the response does. The window
        // shows the app's page and nothing else of its scheme (a stylesheet, a 404), so that no
        // other document of the app's origin ever runs in the top frame.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            return FALSE;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!is_app_page(uri != nullptr ? uri : "", static_cast<App*>(self)->context_.automation)) {
            g_message("refused top-level document %s", uri != nullptr ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        switch (classify_navigation(uri != nullptr ? uri : "")) {
        case Navigation::allow:
            webkit_policy_decision_use(decision);
            break;
        case Navigation::download:
            webkit_policy_decision_download(decision);
            break;
        case Navigation::refuse:
            g_message("refused navigation to %s", uri != nullptr ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
            break;
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

GtkWidget* App::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no new windows
}

void App::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(&App::on_decide_destination), self);
}

gboolean App::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
    auto* app = static_cast<App*>(self);
    const auto folder = downloads::folder(app->context_.download_dir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto target =
        downloads::unused_path(folder, downloads::safe_file_name(suggested != nullptr ? suggested : ""));
    glib::Chars uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void App::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    const ApplicationInfo info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), std::string(product_name).c_str());
    webkit_application_info_set_version(info.get(), 0, 6, 8);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(&App::on_automation_create_view), self);
}

WebKitWebView* App::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<App*>(self)->view_;
}

gboolean App::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* app = static_cast<App*>(self);
    if ((event->state & GDK_CONTROL_MASK) == 0) {
        return FALSE;
    }
    switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_q:
    case GDK_KEY_w:
        // One window: closing it and quitting are the same.
        if (app->window_ != nullptr) {
            gtk_window_close(app->window_);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace tolvane::app
