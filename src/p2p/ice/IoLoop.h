#pragma once
// The stack's single I/O thread. Every agent's UDP socket is watched here,
// and all protocol state (ICE, DTLS, SCTP, channels) is touched only from
// this thread, so the protocol code needs no locks of its own. Other threads
// hand work over with post() or runSync(). A 10 ms tick drives pacing,
// retransmissions and the DTLS and SCTP timers.
//
// One loop serves the whole process while any user holds it; it stops when
// the last holder lets go.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace slate::ice {

using SteadyTime = std::chrono::steady_clock::time_point;

class IoLoop {
public:
    static std::shared_ptr<IoLoop> shared();
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    bool isCurrent() const;
    void post(std::function<void()> work);
    // Runs `work` on the loop and waits for it; runs inline on the loop thread.
    void runSync(const std::function<void()>& work);

    // Loop thread only.
    void watch(int fd, std::function<void()> onReadable);
    void unwatch(int fd);
    // Called on every tick with the current time until removed.
    void addTicker(const void* key, std::function<void(SteadyTime)> tick);
    void removeTicker(const void* key);

private:
    IoLoop();
    void run();

    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
    // Loop-thread state.
    std::map<int, std::shared_ptr<std::function<void()>>> handlers_;
    std::map<const void*, std::shared_ptr<std::function<void(SteadyTime)>>> tickers_;
    std::thread thread_;  // last: joined first on destruction
};

}  // namespace slate::ice
