/*
 * Carries tasks from posting threads to the threads that run them, through a mutex-guarded queue.
 * Workers and run() sleep until a task or the close arrives. An empty Task ends their loops, so a
 * posted task must hold a callable.
 */
#include "bridge/executor.hpp"

namespace tolvane::ipc {

void TaskQueue::push(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
}

Task TaskQueue::pop() {
    std::unique_lock lock(mutex_);
    // Closing does not discard work: queued tasks are still handed out, and the empty result comes
    // only after the last one.
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) {
        return {};
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    return task;
}

Task TaskQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return {};
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    return task;
}

void TaskQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

ThreadPool::ThreadPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            while (Task task = queue_.pop()) {
                task();
            }
        });
    }
}

ThreadPool::~ThreadPool() noexcept {
    // Must precede the join, or workers asleep in pop() would never wake.
    queue_.close();
    threads_.clear(); // joins once the queued work is done
}

void ThreadPool::post(Task task) {
    queue_.push(std::move(task));
}

void LoopExecutor::post(Task task) {
    queue_.push(std::move(task));
}

void LoopExecutor::run() {
    while (Task task = queue_.pop()) {
        task();
    }
}

void LoopExecutor::run_until_idle() {
    while (Task task = queue_.try_pop()) {
        task();
    }
}

void LoopExecutor::stop() {
    queue_.close();
}

} // namespace tolvane::ipc
