#include "app/print.hpp"

#include "app/downloads.hpp"
#include "app/main_thread.hpp"
#include "glib/handles.hpp"

#include <fmt/format.h>
#include <gtk/gtkunixprint.h>
#include <memory>
#include <optional>
#include <utility>

namespace tolvane::print {
namespace {

// The page's own origin: apart from the application's, so the page reaches none of its data,
// and served by nothing, so the page can load nothing from it.
constexpr const char* page_base_uri = "tolvane-app://print/";
constexpr guint load_limit_ms = 20000;
constexpr guint print_limit_ms = 120000;
// WebKitGTK lays the pages out within the page setup's margins and ignores the page's own
// @page rule, so the page setup carries the printout's 2.5 cm margins.
constexpr double page_margin_mm = 25.0;

struct WidgetDestroyer {
    void operator()(GtkWidget* widget) const noexcept { gtk_widget_destroy(widget); }
};
// Owns a toplevel widget (the offscreen window, and with it the view inside).
using Toplevel = std::unique_ptr<GtkWidget, WidgetDestroyer>;

// What the view's and the print operation's signals report while the handler waits.
struct Job {
    bool loaded = false;
    bool printed = false;
    std::optional<std::string> error;
};

// Runs the main loop until `done` holds or the time limit passes (false then). The print
// dialog runs its own loop the same way.
template <typename Done>
bool run_until(Done done, guint limit_ms) {
    bool expired = false;
    const glib::Source timer = glib::start_timer(
        limit_ms,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    return done();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* job = static_cast<const Job*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !job->loaded) {
        // The page itself, handed over as HTML; nothing it names may replace it afterwards.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && std::string_view(uri) == page_base_uri) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        static_cast<Job*>(data)->loaded = true;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->error = fmt::format("print_load_failed: {}", error != nullptr ? error->message : "unknown error");
    return FALSE;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    static_cast<Job*>(data)->error =
        fmt::format("print_failed: {}", error != nullptr ? error->message : "unknown error");
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
    static_cast<Job*>(data)->printed = true;
}

// The offscreen view the page is laid out in, with the signals that feed `job`.
class PageView {
public:
    PageView(WebKitWebView* related, const std::string& policy, Job& job) : job_(job) {
        auto settings = glib::Object<WebKitSettings>(webkit_settings_new());
        webkit_settings_set_enable_javascript(settings.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
        webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
        auto content = glib::Object<WebKitUserContentManager>(webkit_user_content_manager_new());
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                             settings.get(), "user-content-manager", content.get(),
                                             "default-content-security-policy", policy.c_str(), nullptr));
        window_ = Toplevel(gtk_offscreen_window_new());
        gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_)); // the window owns the view
        gtk_widget_show_all(window_.get());
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), &job_);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), &job_);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&on_load_failed), &job_);
        g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                             return static_cast<GtkWidget*>(nullptr);
                         }),
                         nullptr);
    }
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;
    ~PageView() noexcept {
        // Nothing reports into the job once the handler has left.
        g_signal_handlers_disconnect_by_data(view_, &job_);
    }

    [[nodiscard]] WebKitWebView* view() const { return view_; }

private:
    Job& job_;
    Toplevel window_;
    WebKitWebView* view_ = nullptr; // owned by window_
};

// Removes a file that a failed print left, unless it was handed over.
class OutputFile {
public:
    void watch(std::filesystem::path path) { path_ = std::move(path); }
    void keep() { path_.clear(); }
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() noexcept {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

private:
    std::filesystem::path path_;
};

struct PaperSizeDeleter {
    void operator()(GtkPaperSize* size) const noexcept { gtk_paper_size_free(size); }
};
using PaperSize = std::unique_ptr<GtkPaperSize, PaperSizeDeleter>;

// The printer that writes files: found by its kind, as its name is translated ("Stampa su
// file" under it_IT). The file backend's printer is the virtual one that takes PDF.
std::optional<std::string> file_printer_name() {
    std::optional<std::string> found;
    gtk_enumerate_printers(
        +[](GtkPrinter* printer, gpointer data) -> gboolean {
            if (gtk_printer_is_virtual(printer) == FALSE || gtk_printer_accepts_pdf(printer) == FALSE) {
                return FALSE;
            }
            *static_cast<std::optional<std::string>*>(data) = gtk_printer_get_name(printer);
            return TRUE; // found: the enumeration stops
        },
        &found, nullptr, TRUE);
    return found;
}

std::filesystem::path output_file_of(GtkPrintSettings* settings) {
    const char* uri =
        settings != nullptr ? gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI) : nullptr;
    if (uri == nullptr) {
        return {};
    }
    glib::Chars path(g_filename_from_uri(uri, nullptr, nullptr));
    return path ? std::filesystem::path(path.get()) : std::filesystem::path{};
}

class Printer {
public:
    Printer(std::function<WebKitWebView*()> main_view, std::function<GtkWindow*()> main_window,
            Options options)
        : main_view_(std::move(main_view)), main_window_(std::move(main_window)),
          options_(std::move(options)) {}

    Result<Json> print(const Json& args) {
        TOLVANE_ASSERT_MAIN_THREAD("print_document");
        if (busy_) {
            return fail("print_busy");
        }
        const auto html = args.find("html");
        if (html == args.end() || !html->is_string() || html->get_ref<const std::string&>().empty()) {
            return fail("print_invalid_request: html");
        }
        WebKitWebView* related = main_view_();
        if (related == nullptr) {
            return fail("print_failed: no window");
        }
        const auto title = args.find("title");
        const std::string name =
            title != args.end() && title->is_string() && !title->get_ref<const std::string&>().empty()
                ? title->get<std::string>()
                : std::string("documento");
        busy_ = true;
        struct Release {
            bool& flag;
            ~Release() noexcept { flag = false; }
        } release{busy_};
        return print_page(related, html->get_ref<const std::string&>(), name);
    }

private:
    Result<Json> print_page(WebKitWebView* related, const std::string& html, const std::string& name) {
        Job job;
        PageView page(related, options_.content_security_policy, job);
        webkit_web_view_load_html(page.view(), html.c_str(), page_base_uri);
        if (!run_until([&] { return job.loaded || job.error.has_value(); }, load_limit_ms)) {
            return fail("print_timeout: the page did not load");
        }
        if (job.error) {
            return fail(*job.error);
        }

        auto operation = glib::Object<WebKitPrintOperation>(webkit_print_operation_new(page.view()));
        g_signal_connect(operation.get(), "failed", G_CALLBACK(&on_print_failed), &job);
        g_signal_connect(operation.get(), "finished", G_CALLBACK(&on_print_finished), &job);
        struct Disconnect {
            WebKitPrintOperation* operation;
            Job* job;
            ~Disconnect() noexcept { g_signal_handlers_disconnect_by_data(operation, job); }
        } disconnect{operation.get(), &job};

        // The locale's paper (A4, or Letter where that is the custom), as the Word export uses.
        const PaperSize paper(gtk_paper_size_new(nullptr));
        auto setup = glib::Object<GtkPageSetup>(gtk_page_setup_new());
        gtk_page_setup_set_paper_size(setup.get(), paper.get());
        gtk_page_setup_set_top_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
        gtk_page_setup_set_bottom_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
        gtk_page_setup_set_left_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
        gtk_page_setup_set_right_margin(setup.get(), page_margin_mm, GTK_UNIT_MM);
        webkit_print_operation_set_page_setup(operation.get(), setup.get());

        OutputFile output;
        Json answer = {{"status", "printed"}};
        // A file is proposed under the document's title in the download folder, never over one
        // that is there.
        std::error_code ec;
        std::filesystem::create_directories(options_.folder, ec);
        const auto target =
            downloads::unused_path(options_.folder, downloads::safe_file_name(fmt::format("{}.pdf", name)));
        glib::Chars uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
        if (!uri) {
            return fail("print_failed: no file name");
        }
        auto settings = glib::Object<GtkPrintSettings>(gtk_print_settings_new());
        gtk_print_settings_set_paper_size(settings.get(), paper.get());
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
        if (options_.direct_to_pdf) {
            const auto printer = file_printer_name();
            if (!printer) {
                return fail("print_failed: no printer writes files");
            }
            gtk_print_settings_set_printer(settings.get(), printer->c_str());
            webkit_print_operation_set_print_settings(operation.get(), settings.get());
            output.watch(target);
            webkit_print_operation_print(operation.get());
            answer["file"] = target.string();
        } else {
            webkit_print_operation_set_print_settings(operation.get(), settings.get());
            const auto response = webkit_print_operation_run_dialog(operation.get(), main_window_());
            if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
                return Json{{"status", "cancelled"}};
            }
            // A file that "Print to File" started is removed again if printing fails.
            if (auto file = output_file_of(webkit_print_operation_get_print_settings(operation.get()));
                !file.empty()) {
                output.watch(std::move(file));
            }
        }
        if (!run_until([&] { return job.printed || job.error.has_value(); }, print_limit_ms)) {
            return fail("print_timeout: printing did not finish");
        }
        if (job.error) {
            return fail(*job.error);
        }
        output.keep();
        return answer;
    }

    std::function<WebKitWebView*()> main_view_;
    std::function<GtkWindow*()> main_window_;
    Options options_;
    bool busy_ = false; // the dialog's loop can deliver a second request meanwhile
};

} // namespace

bool direct_requested() {
    const char* value = std::getenv("TOLVANE_PRINT_TO_FILE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

void register_command(ipc::Registry& registry, std::function<WebKitWebView*()> main_view,
                      std::function<GtkWindow*()> main_window, Options options) {
    auto printer =
        std::make_shared<Printer>(std::move(main_view), std::move(main_window), std::move(options));
    registry.add("print_document", ipc::Lane::main,
                 [printer](const Json& args) -> Result<Json> { return printer->print(args); });
    // The locale's paper, for the pages the UI writes itself (the Word export).
    registry.add("paper_size", ipc::Lane::main, [](const Json&) -> Result<Json> {
        const PaperSize paper(gtk_paper_size_new(nullptr));
        return Json{{"name", gtk_paper_size_get_name(paper.get())},
                    {"widthMm", gtk_paper_size_get_width(paper.get(), GTK_UNIT_MM)},
                    {"heightMm", gtk_paper_size_get_height(paper.get(), GTK_UNIT_MM)}};
    });
}

} // namespace tolvane::print
