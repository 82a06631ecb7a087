// The receiver program's start and clean shutdown, run as a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace slate {
namespace {

// SLATE_BINARY_DIR comes from the build. The fixture skips every test when no program exists
// there.
const std::filesystem::path kProgram = std::filesystem::path(SLATE_BINARY_DIR) / "bin" / "receiver";

struct Child {
    pid_t pid = -1;
    // Both streams share one pipe, so output arrives interleaved in the order it was written.
    int output = -1;  // the child's stdout and stderr
};

// Forks and runs the program with args. It returns a default Child, with pid -1, if no pipe can be
// made.
Child spawn(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    pid_t pid = ::fork();
    // In the child, stdout and stderr both go to the write end, then both original pipe
    // descriptors close so only the duplicates remain. If execv fails, the child exits with 127.
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        std::string program = kProgram.string();
        // argv[0] is the program path and the arguments follow; execv needs the array to end in a
        // null pointer.
        argv.push_back(program.data());
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its copy of the write end, so reads see end of file once the child's
    // copies are closed.
    return {pid, pipeFds[0]};
}

// Reads until `marker` shows up or the output ends.
std::string readUntil(int fd, const std::string& marker) {
    std::string text;
    char buffer[256];
    while (text.find(marker) == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error ends the loop, even if the marker never came.
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    return text;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    // The loop condition stops at end of file, and an error stops it inside the loop.
    while (ssize_t n = ::read(fd, buffer, sizeof buffer)) {
        if (n < 0) break;
        text.append(buffer, std::size_t(n));
    }
    return text;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its status, and a death by signal maps to 128 plus the signal number, so
    // SIGTERM would read 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ReceiverProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "receiver program not built";
    }
};

TEST_F(ReceiverProgram, PrintsItsVersion) {
    Child child = spawn({"--version"});
    std::string text = readUntil(child.output, "\n");
    ::close(child.output);
    EXPECT_EQ(waitExit(child.pid), 0);
    EXPECT_TRUE(text.starts_with("receiver ")) << text;
}

TEST_F(ReceiverProgram, RefusesUnknownArguments) {
    // --data-dir with no value must end with status 2 and usage text.
    Child child = spawn({"--data-dir"});
    std::string text = readUntil(child.output, "usage");
    ::close(child.output);
    EXPECT_EQ(waitExit(child.pid), 2);
    EXPECT_NE(text.find("usage"), std::string::npos) << text;
}

TEST_F(ReceiverProgram, RefusesWindowOptionsThatContradictOrLackAValue) {
    const std::vector<std::vector<std::string>> cases = {
        {"--window", "--headless"},
        {"--headless", "--screenshot", "shot.png"},
        {"--screenshot"},
        {"--window=yes"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        Child child = spawn(args);
        // readAll returns only at end of file, so each case must exit on its own.
        std::string text = readAll(child.output);
        ::close(child.output);
        EXPECT_EQ(waitExit(child.pid), 2) << text;
        EXPECT_NE(text.find("usage"), std::string::npos) << text;
    }
}

TEST_F(ReceiverProgram, RunsUntilASignalThenExitsCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        test::TempDir dir;
        std::filesystem::path data = dir / "data";
        Child child = spawn({"--data-dir", data.string()});
        // Waits for the end of the line naming the data folder.
        std::string text = readUntil(child.output, data.string() + "\n");
        ASSERT_NE(text.find("data folder: " + data.string()), std::string::npos) << text;
        // The program prints its folder only once the signals are routed to
        // its loop, so the signal cannot arrive too early.
        ::kill(child.pid, signal);
        // The rest of the output is read to end of file before the exit status is collected.
        text += readAll(child.output);
        ::close(child.output);
        EXPECT_EQ(waitExit(child.pid), 0) << text;
        // Both signals must lead to status 0 and the stopping message.
        EXPECT_NE(text.find("receiver stopping"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace slate
