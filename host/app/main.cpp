// tolvane: the desktop host. Builds its context on a start-up thread, hands a second launch over
// to the running instance, and otherwise opens the main window on the embedded UI.

#include "app/app.hpp"
#include "common/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::size_t startup_stack_bytes = 8U * 1024U * 1024U;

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

std::string working_directory() {
    std::vector<char> buffer(4096);
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string{};
}

} // namespace

int main(int argc, char** argv) {
    bool automation = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--automation") {
            automation = true; // WebDriver control; never on unless asked for
        } else if (arg == "--version") {
            fmt::print("{} {}\n", tolvane::product_name, tolvane::product_version);
            return 0;
        } else {
            args.emplace_back(arg);
        }
    }

    auto context = build_context_on_startup_thread(automation, args);
    if (!context) {
        fmt::print(stderr, "tolvane: the generated context failed during creation: {}\n", context.error());
        return 101;
    }

    // Hand-overs arrive on the listener's thread and are posted to the main loop; the app
    // pointer is set before the loop runs and cleared after it ends.
    tolvane::app::App* running = nullptr;
    tolvane::app::MainLoopExecutor main_executor;
    std::unique_ptr<tolvane::instance::Listener> listener;
    if (auto path = tolvane::instance::socket_path(); path) {
        auto startup = tolvane::instance::start(
            *path, {args, working_directory()},
            [&](tolvane::instance::Handover handover) {
                main_executor.post([&running, handover = std::move(handover)] {
                    if (running != nullptr) {
                        running->on_handover(handover);
                    }
                });
            },
            ::getuid());
        if (startup.role == tolvane::instance::Role::handed_over) {
            return 0;
        }
        if (startup.role == tolvane::instance::Role::standalone) {
            g_message("single instance: %s", startup.diagnostic.c_str());
        }
        listener = std::move(startup.listener);
    } else {
        g_message("single instance: %s", path.error().c_str());
    }

    gtk_init(&argc, &argv);
    g_set_prgname("com.tolvane.desktop");
    g_set_application_name("Tolvane");

    auto services =
        tolvane::make_host_services({context->data_dir, tolvane::CredentialStoreKind::secret_service});
    tolvane::app::App app(std::move(*context), std::move(services));
    if (auto started = app.start(); !started) {
        fmt::print(stderr, "error while running Tolvane Desktop: {}\n", started.error());
        return 1;
    }
    running = &app;
    gtk_main();
    running = nullptr;
    listener.reset();
    return 0;
}
