#pragma once
// Runs a shell command line (a test's helper script) and collects what it
// printed. Scripts exit 77 when the machine cannot run them, which tests
// turn into a skip.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace slate::test {

struct ShellScriptRun {
    static constexpr int kSkipStatus = 77;

    bool exited = false;  // it ran and exited normally
    int status = -1;      // its exit status, when it exited
    std::string output;   // standard output (and whatever the command redirects there)
};

inline ShellScriptRun runShellScript(const std::string& command) {
    ShellScriptRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        run.output = "could not start: " + command;
        return run;
    }
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
    const int status = ::pclose(pipe);
    run.exited = WIFEXITED(status);
    if (run.exited) run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace slate::test
