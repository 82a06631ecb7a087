// A serial queue on a thread of its own, running an Asio event loop. The
// loop and the queued work live in a LoopCore, which the thread and every
// holder of shared() keep alive.
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <future>
#include <optional>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/LoopCore.h"

namespace slate {

struct ThreadQueue::Impl {
    std::shared_ptr<detail::LoopCore> core;
    // Keeps the loop running while it has nothing to do, until stop().
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::mutex joinMutex;
};

ThreadQueue::ThreadQueue(std::string label, std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
    auto core = detail::LoopCore::create(std::move(label), std::move(clock));
    impl_->core = core;
    impl_->guard.emplace(core->context().get_executor());
    impl_->thread = std::thread([core] {
        // Linux thread names hold at most 15 characters.
        std::string name = core->label().substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        detail::CurrentQueueScope scope(core.get());
        core->context().run();
    });
}

ThreadQueue::~ThreadQueue() {
    stop();
}

const std::string& ThreadQueue::label() const {
    return impl_->core->label();
}

Clock& ThreadQueue::clock() {
    return impl_->core->clock();
}

void ThreadQueue::async(std::function<void()> work) {
    impl_->core->async(std::move(work));
}

void ThreadQueue::asyncAfter(double seconds, std::function<void()> work) {
    impl_->core->asyncAfter(seconds, std::move(work));
}

bool ThreadQueue::isCurrent() const {
    return impl_->core->isCurrent();
}

asio::io_context* ThreadQueue::ioContext() {
    return impl_->core->ioContext();
}

std::shared_ptr<DispatchQueue> ThreadQueue::shared() {
    return impl_->core;
}

void ThreadQueue::sync(std::function<void()> work) {
    if (isCurrent()) {
        // Waiting for ourselves would never end; run in place instead.
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // If the queue stops before the work runs, the promise is destroyed
    // unfulfilled, which also releases the wait below.
    impl_->core->async([work = std::move(work), done = std::move(done)] {
        work();
        done->set_value();
    });
    finished.wait();
}

void ThreadQueue::stop() {
    auto& core = *impl_->core;
    // Dropped work is released here, before this returns; its destructors
    // may post to this queue and are refused.
    auto dropped = core.close();
    std::lock_guard lock(impl_->joinMutex);
    impl_->guard.reset();
    core.context().stop();
    if (!impl_->thread.joinable()) return;
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own work (the owner let go of the queue inside a
        // callback): the loop ends when this item returns, and the thread
        // keeps the core alive until then.
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
}

}  // namespace slate
