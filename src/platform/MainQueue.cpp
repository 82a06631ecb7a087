// The main queue: an Asio event loop that the program's main thread runs, or
// that tests drain by hand.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "platform/DispatchQueue.h"
#include "platform/QueueSupport.h"

namespace slate {

namespace {

// As in ThreadQueue: the event loop is declared last so it, and any work it
// never ran, goes first.
struct MainCore {
    std::string label = "main";
    std::shared_ptr<Clock> clock;
    std::mutex mutex;
    bool closed = false;
    std::shared_ptr<detail::VirtualTimerSet> virtualTimers;
    asio::io_context context;

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (closed) return;
        asio::post(context, std::move(work));
    }
};

}  // namespace

struct MainQueue::Impl {
    std::shared_ptr<MainCore> core;
};

MainQueue::MainQueue(std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
    auto core = std::make_shared<MainCore>();
    core->clock = clock ? std::move(clock) : Clock::system();
    std::weak_ptr<MainCore> weak = core;
    core->virtualTimers = detail::makeVirtualTimers(core->clock, [weak](std::function<void()> work) {
        if (auto c = weak.lock()) c->post(std::move(work));
    });
    impl_->core = std::move(core);
}

MainQueue::~MainQueue() {
    auto& core = *impl_->core;
    {
        std::lock_guard lock(core.mutex);
        core.closed = true;
    }
    if (core.virtualTimers) core.virtualTimers->close();
    core.context.stop();
}

const std::string& MainQueue::label() const {
    return impl_->core->label;
}

Clock& MainQueue::clock() {
    return *impl_->core->clock;
}

void MainQueue::async(std::function<void()> work) {
    impl_->core->post(std::move(work));
}

void MainQueue::asyncAfter(double seconds, std::function<void()> work) {
    auto& core = *impl_->core;
    if (detail::postNowOrArmVirtual(core, seconds, work)) return;
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    auto deadline = std::chrono::steady_clock::now() + delay;
    MainCore* raw = &core;
    // The timer is made by the loop itself so only the main thread
    // touches Asio objects.
    core.post([raw, deadline, work = std::move(work)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(raw->context, deadline);
        timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
            if (!error) work();
        });
    });
}

bool MainQueue::isCurrent() const {
    return detail::currentQueue == impl_->core.get();
}

asio::io_context* MainQueue::ioContext() {
    return &impl_->core->context;
}

void MainQueue::run() {
    auto& core = *impl_->core;
    detail::CurrentQueueScope scope(&core);
    // Keeps run() waiting when nothing is queued; quit() stops the loop.
    auto guard = asio::make_work_guard(core.context);
    if (core.context.stopped()) core.context.restart();
    core.context.run();
}

void MainQueue::quit() {
    impl_->core->context.stop();
}

std::size_t MainQueue::drain() {
    auto& core = *impl_->core;
    detail::CurrentQueueScope scope(&core);
    if (core.context.stopped()) core.context.restart();
    std::size_t total = 0;
    while (std::size_t ran = core.context.poll()) total += ran;
    return total;
}

}  // namespace slate
