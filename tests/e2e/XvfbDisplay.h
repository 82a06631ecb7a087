#pragma once
// A virtual X display (Xvfb) of the test's own, on a free display number
// that the server picks and reports (-displayfd); ended when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace slate::test {

inline std::optional<std::filesystem::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

class XvfbDisplay {
public:
    // `size` as Xvfb's screen geometry, for example "1280x1024x24".
    explicit XvfbDisplay(const std::string& size = "1280x1024x24") {
        auto xvfb = findProgram("Xvfb");
        if (!xvfb) {
            problem_ = "Xvfb is not installed (scripts/setup installs it)";
            return;
        }
        // Servers started at the same moment (tests run in parallel) can
        // race for one display number; the loser exits, and a new try
        // takes the next free number.
        for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) start(*xvfb, size);
        if (name_.empty()) problem_ = "Xvfb could not start a display";
    }
    ~XvfbDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return !name_.empty(); }
    // Why there is no display, for skip messages.
    const std::string& problem() const { return problem_; }
    // ":N"
    const std::string& name() const { return name_; }

private:
    void start(const std::filesystem::path& xvfb, const std::string& size) {
        int numberPipe[2];
        if (::pipe(numberPipe) != 0) return;
        ::fcntl(numberPipe[0], F_SETFD, FD_CLOEXEC);
        // The write end stays inheritable: the server writes its number there.
        std::vector<std::string> args{xvfb.string(), "-displayfd", std::to_string(numberPipe[1]),
                                      "-screen",     "0",          size,
                                      "-nolisten",   "tcp",
                                      // No server reset when the last client leaves: a
                                      // program started right after another one would
                                      // otherwise meet a display in the middle of it.
                                      "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(numberPipe[1]);

        std::string number;
        pollfd p{numberPipe[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline &&
               number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 200) > 0) {
                char c[16];
                const ssize_t n = ::read(numberPipe[0], c, sizeof c);
                if (n <= 0) break;
                number.append(c, std::size_t(n));
            }
        }
        ::close(numberPipe[0]);
        if (number.find('\n') == std::string::npos) {
            if (pid_ > 0) {
                ::kill(pid_, SIGTERM);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
            return;
        }
        name_ = ":" + number.substr(0, number.find('\n'));
    }

    pid_t pid_ = -1;
    std::string name_;
    std::string problem_;
};

}  // namespace slate::test
