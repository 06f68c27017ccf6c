/*
 * Runs queued work on threads started on demand, with one mutex guarding the queue and the
 * counters.
 */
#include "bridge/worker_pool.hpp"

#include <chrono>

namespace talvio {

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::start(std::move_only_function<void()> work) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(work));
    // A woken thread counts as free until it holds the lock, so comparing with the whole queue
    // avoids relying on it twice.
    if (free_ < queue_.size() && threads_.size() < max_threads_)
        threads_.emplace_back([this] { run(); });
    else
        wake_.notify_one();
}

bool WorkerPool::wait_for_done(int ms) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++free_;
        wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        --free_;
        // Reached with an empty queue only when ending, so work already queued still runs.
        if (queue_.empty()) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        work();
        // Destroys what the work captured outside the lock, before it counts as done.
        work = nullptr;
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
}

}  // namespace talvio
