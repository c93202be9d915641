#pragma once

#include "bridge/executor.hpp"
#include "glib/handles.hpp"

#include <deque>
#include <mutex>

namespace tolvane::app {

// GTK, WebKit and JSC objects belong to the thread that runs the main loop. main() marks that
// thread first thing; debug builds abort when one of those objects is touched from another.
void mark_main_thread() noexcept;
[[nodiscard]] bool on_main_thread() noexcept;
void check_main_thread(const char* what) noexcept;

#ifdef NDEBUG
#define TOLVANE_ASSERT_MAIN_THREAD(what) ((void)0)
#else
#define TOLVANE_ASSERT_MAIN_THREAD(what) ::tolvane::app::check_main_thread(what)
#endif

// Runs posted tasks on the thread that iterates the default GLib main context, in the order
// they were posted, and never inline on the posting thread: before the main loop runs (or after
// it ended) nothing owns that context, and g_main_context_invoke would then run the task at once
// on whichever thread posted it. Tasks still queued when the executor is destroyed (on the main
// thread) are dropped there, so whatever they hold (script-message replies) is released on the
// main thread too.
class MainLoopExecutor final : public ipc::Executor {
public:
    MainLoopExecutor() = default;
    MainLoopExecutor(const MainLoopExecutor&) = delete;
    MainLoopExecutor& operator=(const MainLoopExecutor&) = delete;
    ~MainLoopExecutor() noexcept override;

    // Any thread.
    void post(ipc::Task task) override;
    // Main thread: drops every queued task without running it.
    void discard() noexcept;

private:
    static gboolean dispatch(gpointer self);

    std::mutex mutex_;
    std::deque<ipc::Task> queue_;
    glib::Source source_; // attached while tasks wait
};

} // namespace tolvane::app
