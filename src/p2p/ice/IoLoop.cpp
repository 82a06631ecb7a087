/*
 * Runs one epoll thread that other code shares through shared(): readable descriptors call their
 * handlers, work posted from any thread runs after each round of events, and every 10 ms each
 * ticker gets the current time. One eventfd sits in the epoll set beside the watched sockets and
 * wakes the wait when work is posted or the loop is told to stop. Only posted_ and stopping_ are
 * guarded by the mutex; handlers and tickers are touched on the loop thread alone.
 */
#include "p2p/ice/IoLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

namespace slate::ice {

std::shared_ptr<IoLoop> IoLoop::shared() {
    // Weakly held so that the thread ends with its last user.
    static std::mutex mutex;
    static std::weak_ptr<IoLoop> current;
    std::lock_guard lock(mutex);
    if (auto loop = current.lock()) return loop;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<IoLoop> loop(new IoLoop());
    current = loop;
    return loop;
}

IoLoop::IoLoop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    // The thread starts last, once the epoll set and the wake descriptor it waits on exist.
    thread_ = std::thread([this] { run(); });
}

IoLoop::~IoLoop() {
    {
        std::lock_guard lock(mutex_);
        // run() returns only when it sees stopping_ with no posted work left, so work posted
        // before destruction still runs.
        stopping_ = true;
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable()) {
        // A thread cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // the last holder let go on the loop itself
        else
            thread_.join();
    }
    close(wake_);
    close(epoll_);
}

bool IoLoop::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void IoLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void IoLoop::runSync(const std::function<void()>& work) {
    // On the loop thread, posting and then waiting would block the very thread that must run the
    // work.
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    // Capturing by reference holds because this call does not return until the work has run.
    post([&] {
        work();
        done.set_value();
    });
    future.wait();
}

void IoLoop::watch(int fd, std::function<void()> onReadable) {
    handlers_[fd] = std::make_shared<std::function<void()>>(std::move(onReadable));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void IoLoop::unwatch(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(fd);
}

void IoLoop::addTicker(const void* key, std::function<void(SteadyTime)> tick) {
    tickers_[key] = std::make_shared<std::function<void(SteadyTime)>>(std::move(tick));
}

void IoLoop::removeTicker(const void* key) { tickers_.erase(key); }

void IoLoop::run() {
    pthread_setname_np(pthread_self(), "juice poll");
    constexpr auto tickPeriod = std::chrono::milliseconds(10);
    auto nextTick = std::chrono::steady_clock::now() + tickPeriod;
    epoll_event events[64];
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        int timeout = 0;
        if (nextTick > now)
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextTick - now).count());
        int n = epoll_wait(epoll_, events, 64, timeout);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_) {
                uint64_t value;
                (void)!read(wake_, &value, sizeof value);
                continue;
            }
            auto it = handlers_.find(fd);
            if (it == handlers_.end()) continue;
            auto handler = it->second;  // survives an unwatch from inside
            (*handler)();
        }
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(posted_);
            if (stopping_ && work.empty()) return;
        }
        for (auto& w : work) w();
        now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            // The next tick counts from now, so a late tick is not followed by catch-up ticks.
            nextTick = now + tickPeriod;
            // A tick may remove other tickers (a connection closing); look
            // each one up again so a removed one is never called.
            std::vector<const void*> keys;
            keys.reserve(tickers_.size());
            for (auto& [key, t] : tickers_) keys.push_back(key);
            for (const void* key : keys) {
                auto it = tickers_.find(key);
                if (it == tickers_.end()) continue;
                auto tick = it->second;
                (*tick)(now);
            }
        }
    }
}

}  // namespace slate::ice
