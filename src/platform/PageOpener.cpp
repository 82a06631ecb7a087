/*
 * Opens an address by starting the configured command with the address as its only argument,
 * through posix_spawnp with no shell between. Children that were started are kept by pid and
 * reaped without blocking on each open() and in the destructor.
 */
#include "platform/PageOpener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Log.h"

extern char** environ;

namespace slate {

CommandPageOpener::~CommandPageOpener() {
    reap();
}

void CommandPageOpener::reap() {
    std::erase_if(children_, [](pid_t pid) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // 0 means still running and kept; ECHILD means no such child any more, so it is dropped as
        // well.
        return done == pid || (done < 0 && errno == ECHILD);
    });
}

Status<PageOpener::Error> CommandPageOpener::open(const std::string& address) {
    reap();
    const bool control = std::any_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    // A leading '-' would let the command read the address as an option; bytes below 0x20 and 0x7f
    // are refused too.
    if (address.empty() || address.front() == '-' || control) return fail(Error::invalidAddress);

    // Copies, because argv needs non-const char pointers.
    std::string program = command_;
    std::string argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        log::error("PageOpener", "cannot start %s: %s", command_.c_str(), std::strerror(error));
        return fail(Error::spawnFailed);
    }
    children_.push_back(pid);
    return {};
}

}  // namespace slate
