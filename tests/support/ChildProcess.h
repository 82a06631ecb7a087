#pragma once
// A program run as a child process for a test (found on PATH, or by its
// path), with its standard output and error collected on one pipe by a
// reader thread, and waits on what it printed. Standard input is /dev/null.
// Killed when the object goes.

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
    // `extraEnv` entries ("NAME=value") are set on top of this process's
    // environment, replacing variables of the same name.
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
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& extra : extraEnv) replaced = replaced || extra.substr(0, extra.find('=')) == name;
            if (!replaced) env.push_back(entry);
        }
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

    // Whether `text` appeared `times` times in the output within `timeout`
    // (false at once when the program ended without it).
    bool waitForOutput(const std::string& text, std::size_t times = 1,
                       std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return occurrencesLocked(text) >= times || ended_; }) &&
               occurrencesLocked(text) >= times;
    }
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
    bool printed(const std::string& text) {
        std::lock_guard lock(mutex_);
        return occurrencesLocked(text) > 0;
    }
    std::size_t occurrences(const std::string& text) {
        std::lock_guard lock(mutex_);
        return occurrencesLocked(text);
    }
    pid_t pid() const { return pid_; }

    // Sends `signal` (unless the program was reaped already) and returns the
    // exit status.
    int stop(int signal = SIGTERM) {
        if (started_ && !reaped_) ::kill(pid_, signal);
        return wait();
    }
    // Waits for the program to exit by itself.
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
    std::size_t occurrencesLocked(const std::string& text) const {
        std::size_t count = 0;
        for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
            ++count;
        return count;
    }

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
