#pragma once
// One of the project's programs run as a child process for a test.

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FreePort.h"

namespace slate::test {

// Runs args[0] from the build's bin folder (or args[0] itself when it is an
// absolute path) with the remaining arguments.
class ProgramRun : public ChildProcess {
public:
    explicit ProgramRun(const std::vector<std::string>& args) : ProgramRun(args, {}) {}
    // With `extraEnv` ("NAME=value" entries) set on top of this process's
    // environment.
    ProgramRun(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
        : ChildProcess(inBinFolder(args), extraEnv) {}

private:
    static std::vector<std::string> inBinFolder(std::vector<std::string> args) {
        if (!args.empty() && !args[0].starts_with("/")) args[0] = std::string(SLATE_BINARY_DIR) + "/bin/" + args[0];
        return args;
    }
};

}  // namespace slate::test
