#pragma once
// Turns SIGINT and SIGTERM into a quit of the main queue. The signals are
// blocked in every thread (blockQuitSignals, before any thread starts) and
// read from a signalfd by the main loop, so no code runs in signal-handler
// context at all.

#include <signal.h>
#include <sys/signalfd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cstdio>

#include "platform/DispatchQueue.h"

namespace slate::program {

inline void blockQuitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class QuitOnSignals {
public:
    explicit QuitOnSignals(MainQueue& main) : main_(main), descriptor_(*main.ioContext()) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd < 0) {
            std::perror("receiver: signalfd");
            return;
        }
        descriptor_.assign(fd);
        wait();
    }

    bool ok() const { return descriptor_.is_open(); }
    int signal() const { return signal_; }

private:
    void wait() {
        descriptor_.async_read_some(asio::buffer(&info_, sizeof info_),
                                    [this](std::error_code error, std::size_t n) {
                                        if (error || n != sizeof info_) {
                                            if (error != asio::error::operation_aborted) main_.quit();
                                            return;
                                        }
                                        signal_ = int(info_.ssi_signo);
                                        main_.quit();
                                    });
    }

    MainQueue& main_;
    asio::posix::stream_descriptor descriptor_;
    signalfd_siginfo info_{};
    int signal_ = 0;
};

}  // namespace slate::program
