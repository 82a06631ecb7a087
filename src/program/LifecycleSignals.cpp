/*
 * Turns SIGUSR1 and SIGUSR2 into application lifecycle transitions on the main loop.
 * blockLifecycleSignals must run before other threads start, so no thread receives the signals the
 * usual way. The constructor then opens a non-blocking signalfd on the same set and keeps one
 * asynchronous read pending on the main queue's io context. Each completed read is dispatched to
 * handle and the read is re-armed.
 */
#include "LifecycleSignals.h"

#include <cstdio>

namespace slate::program {
namespace {

sigset_t lifecycleSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

void blockLifecycleSignals() {
    const sigset_t set = lifecycleSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LifecycleSignals::LifecycleSignals(MainQueue& main, std::shared_ptr<ApplicationLifecycle> lifecycle)
    : lifecycle_(std::move(lifecycle)), descriptor_(*main.ioContext()) {
    const sigset_t set = lifecycleSignalSet();
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        std::perror("receiver: signalfd for SIGUSR1/SIGUSR2");
        // Without a descriptor no read is armed; ok() then reports false, and the signals stay
        // blocked and unread.
        return;
    }
    descriptor_.assign(fd);
    wait();
}

void LifecycleSignals::wait() {
    // The descriptor lives as long as this object and is closed (cancelling
    // the read) before it goes, so `this` is valid in every completion.
    descriptor_.async_read_some(asio::buffer(&info_, sizeof info_),
                                [this](std::error_code error, std::size_t n) {
                                    // An error, including the cancellation when the descriptor
                                    // closes, ends the loop without re-arming; a short read is
                                    // ignored but still re-arms.
                                    if (error) return;
                                    if (n == sizeof info_) handle(static_cast<int>(info_.ssi_signo));
                                    wait();
                                });
}

void LifecycleSignals::handle(int signal) {
    if (signal == SIGUSR1) {
        std::printf("lifecycle: resign active, enter background (budget %.0f s)\n", kBackgroundBudgetSeconds);
        std::fflush(stdout);
        lifecycle_->setBackgroundTimeRemaining(kBackgroundBudgetSeconds);
        lifecycle_->transition(ApplicationLifecycle::State::background);
    } else if (signal == SIGUSR2) {
        std::printf("lifecycle: enter foreground, become active\n");
        std::fflush(stdout);
        lifecycle_->transition(ApplicationLifecycle::State::active);
    }
}

}  // namespace slate::program
