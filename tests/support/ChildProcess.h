#pragma once
// A helper program (found on PATH, or by its path) run as a child process
// for a test, with its standard output and error collected on one pipe by a
// reader thread, and waits on what it printed. Killed when the fixture goes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace slate::test {

class ChildProcess {
public:
    // `extraEnv` entries ("NAME=value") are added to this process's environment.
    explicit ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        started_ = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        EXPECT_TRUE(started_) << "cannot start " << args[0];
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(SIGKILL); }

    // The first match of `pattern` in the output, waiting up to `timeout`;
    // empty when it never appeared.
    std::smatch waitForMatch(const std::regex& pattern, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::smatch match;
        changed_.wait_for(lock, timeout, [&] {
            copy_ = output_;
            return std::regex_search(copy_, match, pattern) || ended_;
        });
        copy_ = output_;
        std::regex_search(copy_, match, pattern);
        return match;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // Sends `signal` (once) and returns the exit status.
    int stop(int signal = SIGTERM) {
        if (started_ && !reaped_) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reaped_ = true;
        }
        if (reader_.joinable()) reader_.join();
        return exit_;
    }
    // Waits for the process to exit by itself.
    int wait() {
        if (started_ && !reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reaped_ = true;
        }
        if (reader_.joinable()) reader_.join();
        return exit_;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int exit_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string copy_;  // what the last match ran on (smatch points into it)
    bool ended_ = false;
};

}  // namespace slate::test
