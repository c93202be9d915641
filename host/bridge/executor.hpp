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

// A closable FIFO of tasks shared by the executors below.
class TaskQueue {
public:
    void push(Task task);
    // Waits for a task; empty once close() was called and nothing is left.
    Task pop();
    // A queued task, or empty at once when there is none.
    Task try_pop();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    bool closed_ = false;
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
    TaskQueue queue_;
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
    TaskQueue queue_;
};

} // namespace tolvane::ipc
