#include "app/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvane::app {
namespace {

std::atomic<std::thread::id> main_thread_id{};

} // namespace

void mark_main_thread() noexcept {
    main_thread_id.store(std::this_thread::get_id());
}

bool on_main_thread() noexcept {
    return main_thread_id.load() == std::this_thread::get_id();
}

void check_main_thread(const char* what) noexcept {
    if (!on_main_thread()) {
        std::fprintf(stderr, "tolvane: %s called off the main thread\n", what);
        std::abort();
    }
}

MainLoopExecutor::~MainLoopExecutor() noexcept {
    discard();
}

void MainLoopExecutor::post(ipc::Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (!source_) {
        // Attaching a source is safe from any thread; its callback runs only where the default
        // context is iterated, which is the main loop.
        source_ = glib::Source(g_idle_source_new());
        g_source_set_priority(source_.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source_.get(), &MainLoopExecutor::dispatch, this, nullptr);
        g_source_attach(source_.get(), nullptr);
    }
}

gboolean MainLoopExecutor::dispatch(gpointer data) {
    auto* self = static_cast<MainLoopExecutor*>(data);
    TOLVANE_ASSERT_MAIN_THREAD("main-loop task");
    std::deque<ipc::Task> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->queue_);
        // This source is finished; the next post attaches a new one.
        self->source_.reset();
    }
    for (auto& task : batch) {
        task();
        task = nullptr; // release what the task held before the next one runs
    }
    return G_SOURCE_REMOVE;
}

void MainLoopExecutor::discard() noexcept {
    TOLVANE_ASSERT_MAIN_THREAD("dropping main-loop tasks");
    std::deque<ipc::Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        source_.reset();
    }
    // `dropped` is released here, on the main thread, outside the lock.
}

} // namespace tolvane::app
