#pragma once
// The receiver program's stand-in for the system moving the application
// between foreground and background: SIGUSR1 resigns active and enters the
// background with a 30-second budget, SIGUSR2 enters the foreground and
// becomes active. Like the quit signals, both are blocked in every thread
// (blockLifecycleSignals, before any thread starts) and read from a
// signalfd by the main loop, never in signal-handler context.

#include <signal.h>
#include <sys/signalfd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <memory>

#include "platform/ApplicationLifecycle.h"
#include "platform/DispatchQueue.h"

namespace slate::program {

void blockLifecycleSignals();

class LifecycleSignals {
public:
    static constexpr double kBackgroundBudgetSeconds = 30;

    LifecycleSignals(MainQueue& main, std::shared_ptr<ApplicationLifecycle> lifecycle);
    bool ok() const { return descriptor_.is_open(); }

private:
    void wait();
    void handle(int signal);

    const std::shared_ptr<ApplicationLifecycle> lifecycle_;
    asio::posix::stream_descriptor descriptor_;
    signalfd_siginfo info_{};
};

}  // namespace slate::program
