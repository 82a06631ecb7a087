#pragma once
// A test program run as a child process, its standard output and error
// collected on one pipe by a reader thread, with waits on its output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"

extern char** environ;

namespace slate::test {

// Runs args[0] from the build's bin folder (or args[0] itself when it is an
// absolute path) with the remaining arguments.
class ProgramRun {
public:
    explicit ProgramRun(const std::vector<std::string>& args) : ProgramRun(args, {}) {}
    // With `extraEnv` ("NAME=value" entries) set on top of this process's
    // environment.
    ProgramRun(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        int pipeFds[2];
        EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        std::vector<std::string> all = args;
        if (!all[0].starts_with("/")) all[0] = std::string(SLATE_BINARY_DIR) + "/bin/" + all[0];
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& extra : extraEnv)
                replaced = replaced || extra.substr(0, extra.find('=')) == name;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        reader_ = std::thread([this, fd = pipeFds[0]] {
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
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    bool waitForOutput(const std::string& text, std::size_t times = 1, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return occurrencesLocked(text) >= times || ended_; }) &&
               occurrencesLocked(text) >= times;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    pid_t pid() const { return pid_; }
    bool printed(const std::string& text) {
        std::lock_guard lock(mutex_);
        return occurrencesLocked(text) > 0;
    }
    std::size_t occurrences(const std::string& text) {
        std::lock_guard lock(mutex_);
        return occurrencesLocked(text);
    }
    // Sends `signal` and returns the exit status.
    int stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
        return wait();
    }
    int wait() {
        if (!reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reaped_ = true;
        }
        if (reader_.joinable()) reader_.join();
        return exit_;
    }

private:
    std::size_t occurrencesLocked(const std::string& text) const {
        std::size_t count = 0;
        for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
            ++count;
        return count;
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    bool reaped_ = false;
    int exit_ = -1;
};

}  // namespace slate::test
