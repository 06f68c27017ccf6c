#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvio {

// Threads for work that may block (adb, sockets, files). A thread is added when work comes and
// none is free, up to a bound; they stay until the pool ends, which waits for them.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}
    ~WorkerPool();

    void start(std::move_only_function<void()> work);
    // Waits up to `ms` until no work is queued or running; false if some still is.
    bool wait_for_done(int ms);

  private:
    void run();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t free_ = 0;
    std::size_t busy_ = 0;
    bool ending_ = false;
};

}  // namespace talvio
