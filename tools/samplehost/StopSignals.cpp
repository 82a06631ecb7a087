#include "StopSignals.h"

#include <signal.h>

#include <csignal>

namespace samplehost {

namespace {

// A signal handler can only reach process-wide state; it is written once by
// the handler and read by the run's waits.
volatile std::sig_atomic_t noted = 0;

void note(int signal) {
    noted = signal;
}

}  // namespace

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting poll returns EINTR
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() {
    return noted;
}

}  // namespace samplehost
