#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::ipc {

using Task = std::function<void()>;

class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(Task task) = 0;
};

// A fixed set of worker threads draining one queue. The destructor finishes queued work first.
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(unsigned threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() noexcept override;

    void post(Task task) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

// A queue drained by whichever thread calls run_until_idle()/run(); the headless bridge's "main
// thread" and tests use it.
class LoopExecutor final : public Executor {
public:
    void post(Task task) override;
    // Runs tasks until stop() was called and the queue is empty.
    void run();
    // Runs what is queued now (and whatever those tasks queue) without waiting.
    void run_until_idle();
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    bool stopping_ = false;
};

} // namespace tolvane::ipc
