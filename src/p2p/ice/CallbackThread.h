#pragma once
// The one thread on which the C interface's callbacks run, first in, first
// out. Each item names the connection it belongs to, so that deleting a
// connection can wait until no callback of it is running.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace slate::ice {

class CallbackThread {
public:
    CallbackThread();
    ~CallbackThread();
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    void post(int owner, std::function<void()> work);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Returns once no callback of `owner` is running (at once on this thread).
    void waitIdle(int owner);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::pair<int, std::function<void()>>> queue_;
    int running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace slate::ice
