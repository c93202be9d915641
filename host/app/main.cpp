// tolvane: the desktop host. Builds its context on a start-up thread, hands a second launch over
// to the running instance, and otherwise opens the main window on the embedded UI.

#include "app/app.hpp"
#include "common/paths.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <glib-unix.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::size_t startup_stack_bytes = 8U * 1024U * 1024U;

constexpr std::string_view usage =
    "Usage: tolvane [--automation] [URL...]\n"
    "A local-first workspace for long-form writing that can prove how a text was written.\n"
    "\n"
    "  URL            a tolvane:// link to open, such as a sign-in callback or a proof import;\n"
    "                 a running Tolvane receives it and this launch exits\n"
    "  --automation   allow WebDriver to control the application (tests only)\n"
    "  --version      print the version and exit\n"
    "  --help         print this help and exit\n"
    "\n"
    "Data folder: $TOLVANE_DATA_DIR, else $XDG_DATA_HOME/com.tolvane.desktop.\n"
    "See tolvane(1) for the other environment variables.\n";

struct StartupJob {
    bool automation;
    std::vector<std::string> args;
    std::optional<tolvane::Result<tolvane::app::Context>> result;
};

// The context is built on a thread of its own with an 8 MiB stack, as the window toolkit's
// configuration parsing can recurse deeply; the thread ends before the event loop starts.
tolvane::Result<tolvane::app::Context> build_context_on_startup_thread(bool automation,
                                                                       std::vector<std::string> args) {
    StartupJob job{automation, std::move(args), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, startup_stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<StartupJob*>(data);
            try {
                j->result = tolvane::app::build_context(j->automation, std::move(j->args));
            } catch (const std::exception& e) {
                j->result = tolvane::fail(e.what());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

// Whether the machine has a GPU render node.
bool has_render_node() {
    // Read without exceptions: a folder that cannot be listed counts as no render node.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD")) {
            return true;
        }
    }
    return false;
}

// Without a GPU render node, WebKit's GPU painting runs on Mesa's software rasteriser: no faster
// than its CPU painting and holding tens of megabytes more of GL heap. Paint on the CPU there,
// unless the environment already says how. Called before any thread starts (setenv is not
// thread-safe) and before WebKit starts its web process, which inherits the environment.
void choose_painting(bool render_node) {
    if (!render_node && std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") == nullptr) {
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    }
}

std::string working_directory() {
    std::vector<char> buffer(4096);
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string{};
}

// The single-instance side of the process: the inbox is closed before the listener that offers to
// it stops, and the listener is destroyed before the inbox.
struct Instance {
    tolvane::instance::HandoverInbox inbox;
    std::unique_ptr<tolvane::instance::Listener> listener;
    tolvane::instance::UniqueFd data_lock; // released when the process ends

    // Stops taking hand-overs: the socket goes away, so the next launch becomes the running
    // instance once this one has released the data folder.
    void stop_listening() {
        inbox.close();
        listener.reset();
    }
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() noexcept { stop_listening(); }
};

gboolean on_terminate(gpointer app) {
    // Logout and shutdown end the process with SIGTERM, Ctrl+C in a terminal with SIGINT: both
    // close like the window does, so the page stores what it still holds.
    static_cast<tolvane::app::App*>(app)->request_close();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    tolvane::app::mark_main_thread();
    bool automation = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--automation") {
            automation = true; // WebDriver control; never on unless asked for
        } else if (arg == "--version") {
            // Answered before anything touches the display, the data folder or the instance.
            fmt::print("{} {}\n", tolvane::product_name, tolvane::product_version);
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            fmt::print("{}", usage);
            return 0;
        } else {
            args.emplace_back(arg);
        }
    }

    const bool render_node = has_render_node();
    choose_painting(render_node);
    auto context = build_context_on_startup_thread(automation, args);
    if (!context) {
        fmt::print(stderr, "tolvane: the generated context failed during creation: {}\n", context.error());
        return 101;
    }
    context->software_compositing = !render_node;

    // Hand-overs arrive on the listener's thread and wait in the inbox until the main loop runs
    // the application; the launch that sent one is acknowledged only then.
    Instance instance;
    {
        auto path = tolvane::instance::socket_path();
        if (!path) {
            g_message("single instance: %s", path.error().c_str());
        }
        auto startup = tolvane::instance::start(
            {path ? *path : std::filesystem::path{}, context->data_dir / "instance.lock", ::getuid()},
            {args, working_directory()}, [&instance](tolvane::instance::Handover handover) {
                return instance.inbox.offer(std::move(handover));
            });
        switch (startup.role) {
        case tolvane::instance::Role::handed_over:
            return 0;
        case tolvane::instance::Role::busy:
            fmt::print(stderr, "tolvane: {} ({})\n", startup.diagnostic, context->data_dir.string());
            return 1;
        case tolvane::instance::Role::standalone:
            g_message("single instance: %s", startup.diagnostic.c_str());
            break;
        case tolvane::instance::Role::first_instance:
            break;
        }
        instance.listener = std::move(startup.listener);
        instance.data_lock = std::move(startup.data_lock);
    }

    gtk_init(&argc, &argv);
    g_set_prgname("com.tolvane.desktop");
    g_set_application_name("Tolvane");

    auto services = tolvane::make_host_services(
        {context->data_dir, tolvane::CredentialStoreKind::secret_service, context->network.service_origin});
    tolvane::app::App app(std::move(*context), std::move(services));
    if (auto started = app.start(); !started) {
        fmt::print(stderr, "error while running Tolvane Desktop: {}\n", started.error());
        return 1;
    }
    app.on_closing([&instance] { instance.stop_listening(); });
    instance.inbox.open([&app](const tolvane::instance::Handover& handover) { app.on_handover(handover); });
    const guint sigterm = g_unix_signal_add(SIGTERM, &on_terminate, &app);
    const guint sigint = g_unix_signal_add(SIGINT, &on_terminate, &app);
    gtk_main();
    g_source_remove(sigterm);
    g_source_remove(sigint);
    instance.stop_listening();
    return 0;
}
