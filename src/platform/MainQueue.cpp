// The main queue: an Asio event loop that the program's main thread runs, or
// that tests drain by hand. Its loop and queued work live in a LoopCore, as a
// ThreadQueue's do.
#include <asio/executor_work_guard.hpp>

#include "platform/DispatchQueue.h"
#include "platform/LoopCore.h"

namespace slate {

struct MainQueue::Impl {
    std::shared_ptr<detail::LoopCore> core;
};

MainQueue::MainQueue(std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
    impl_->core = detail::LoopCore::create("main", std::move(clock));
}

MainQueue::~MainQueue() {
    // Dropped work is released when this returns; nothing runs any more.
    auto dropped = impl_->core->close();
    impl_->core->context().stop();
}

const std::string& MainQueue::label() const {
    return impl_->core->label();
}

Clock& MainQueue::clock() {
    return impl_->core->clock();
}

void MainQueue::async(std::function<void()> work) {
    impl_->core->async(std::move(work));
}

void MainQueue::asyncAfter(double seconds, std::function<void()> work) {
    impl_->core->asyncAfter(seconds, std::move(work));
}

bool MainQueue::isCurrent() const {
    return impl_->core->isCurrent();
}

asio::io_context* MainQueue::ioContext() {
    return impl_->core->ioContext();
}

std::shared_ptr<DispatchQueue> MainQueue::shared() {
    return impl_->core;
}

void MainQueue::run() {
    auto& core = *impl_->core;
    detail::CurrentQueueScope scope(&core);
    auto& context = core.context();
    // Keeps run() waiting when nothing is queued; quit() stops the loop.
    auto guard = asio::make_work_guard(context);
    if (context.stopped()) context.restart();
    context.run();
}

void MainQueue::quit() {
    impl_->core->context().stop();
}

std::size_t MainQueue::drain() {
    auto& core = *impl_->core;
    detail::CurrentQueueScope scope(&core);
    auto& context = core.context();
    if (context.stopped()) context.restart();
    std::size_t total = 0;
    while (std::size_t ran = context.poll()) total += ran;
    return total;
}

}  // namespace slate
