#pragma once
// Internal to ThreadQueue and MainQueue: the part of a queue with an Asio
// event loop that lives as long as anyone holds it. The queue object owns
// one reference; DispatchQueue::shared() hands out more, to the sockets,
// listeners and other objects whose last reference may drop after the queue
// object is gone. So the event loop, and with it the services every Asio
// object on it uses, stays until the last of them is gone.
//
// Work waits in `ready` and `delayed`, not inside Asio: the Asio handlers
// only say "run the next one" and hold nothing. So close() can let go of
// everything that will never run at once (and of whatever it owns, such as
// the last reference to a socket that holds this core), and a stopped loop
// never keeps anything alive in a cycle through this core. Objects that put
// their own operations on the loop (socket reads, timers) hold their owners
// only weakly for the same reason.

#include <asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/QueueSupport.h"

namespace slate::detail {

class LoopCore final : public DispatchQueue, public std::enable_shared_from_this<LoopCore> {
public:
    using Dropped = std::pair<std::deque<std::function<void()>>,
                              std::unordered_map<std::uint64_t, std::function<void()>>>;

    static std::shared_ptr<LoopCore> create(std::string label, std::shared_ptr<Clock> clock);

    const std::string& label() const override { return label_; }
    Clock& clock() override { return *clock_; }
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    // Work handed over after close() is dropped quietly: late callbacks are
    // normal during teardown and must not crash.
    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    bool isCurrent() const override;
    asio::io_context* ioContext() override { return &context_; }
    std::shared_ptr<DispatchQueue> shared() override { return shared_from_this(); }

    asio::io_context& context() { return context_; }
    // Refuses work from now on, disarms the virtual timers and hands back
    // what will never run, for the caller to destroy outside the lock (its
    // destructors may hand work to this core and are refused).
    Dropped close();

    // For postNowOrArmVirtual.
    void post(std::function<void()> work) { async(std::move(work)); }
    std::shared_ptr<VirtualTimerSet> virtualTimers;

private:
    LoopCore(std::string label, std::shared_ptr<Clock> clock);

    void runNext();
    void runDelayed(std::uint64_t id);

    const std::string label_;
    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    bool stopped_ = false;  // guarded by mutex_; once set, nothing more runs
    std::deque<std::function<void()>> ready_;
    std::unordered_map<std::uint64_t, std::function<void()>> delayed_;
    std::uint64_t nextDelayedId_ = 1;
    // Declared last so it goes first, with the handlers it never ran.
    asio::io_context context_;
};

}  // namespace slate::detail
