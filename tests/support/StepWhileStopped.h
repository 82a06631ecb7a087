#pragma once
// Stops a thread wherever a signal finds it, while another thread takes one
// step: for tests of code that must stay right when a thread is preempted
// between any two of its instructions. The stopped thread's handler asks
// for the step and waits for it, a bounded while, since the thread may
// have been stopped holding a lock the step needs.
//
// One object per test. It takes SIGUSR2 while it lives and gives back the
// previous handler when destroyed.

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace slate::test {

class StepWhileStopped {
public:
    StepWhileStopped() {
        sem_init(&request_, 0, 0);
        sem_init(&done_, 0, 0);
        sem_init(&handled_, 0, 0);
        struct sigaction onSignal {};
        onSignal.sa_handler = &StepWhileStopped::onSignal;
        sigemptyset(&onSignal.sa_mask);
        onSignal.sa_flags = SA_RESTART;
        installed_ = sigaction(SIGUSR2, &onSignal, &previous_) == 0;
    }
    ~StepWhileStopped() {
        if (installed_) sigaction(SIGUSR2, &previous_, nullptr);
        sem_destroy(&request_);
        sem_destroy(&done_);
        sem_destroy(&handled_);
    }
    StepWhileStopped(const StepWhileStopped&) = delete;
    StepWhileStopped& operator=(const StepWhileStopped&) = delete;

    bool installed() const { return installed_; }

    // On the thread to be stopped, which must stay alive for as long as
    // stop() is called: signals hold it from now on.
    void enterStoppable() { stoppable = this; }

    // On the stepping thread: waits for a request; false once finished.
    bool awaitRequest() {
        while (sem_wait(&request_) != 0) {
        }
        return !finished_.load();
    }
    void stepDone() { sem_post(&done_); }
    void finish() {
        finished_ = true;
        sem_post(&request_);
    }

    // On a third thread: stops `thread` once, returning when it runs on.
    void stop(pthread_t thread) {
        if (pthread_kill(thread, SIGUSR2) != 0) return;
        while (sem_wait(&handled_) != 0) {
        }
    }

private:
    static void onSignal(int) {
        int savedErrno = errno;
        if (StepWhileStopped* self = stoppable) self->holdForAStep();
        errno = savedErrno;
    }

    void holdForAStep() {
        while (sem_trywait(&done_) == 0) {  // a step that came after its wait ended
        }
        sem_post(&request_);
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kLongestHoldNs;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_nsec -= 1'000'000'000;
            ++until.tv_sec;
        }
        while (sem_clockwait(&done_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
        sem_post(&handled_);
    }

    // How long a stop waits for its step. It bounds a stop that blocks the
    // step; a step that misses it only makes that stop a plain pause.
    static constexpr long kLongestHoldNs = 2'000'000;

    static inline thread_local StepWhileStopped* stoppable = nullptr;
    sem_t request_;
    sem_t done_;
    sem_t handled_;
    std::atomic<bool> finished_{false};
    bool installed_ = false;
    struct sigaction previous_ {};
};

}  // namespace slate::test
