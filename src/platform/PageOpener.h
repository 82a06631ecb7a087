#pragma once
// Shows a web page to the user outside the application: the desktop's own
// opener program (xdg-open) is started with the address as its one
// argument. The program is started directly with an argument vector, never
// through a shell, so nothing in an address is ever read as a command.
//
// Main queue only. Openers that have ended are reaped on the next open and
// when the opener goes; one still running then is left to the system.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/Result.h"

namespace slate {

class PageOpener {
public:
    enum class Error { invalidAddress, spawnFailed };

    virtual ~PageOpener() = default;
    virtual Status<Error> open(const std::string& address) = 0;
};

class CommandPageOpener final : public PageOpener {
public:
    static constexpr std::string_view kDefaultCommand = "xdg-open";

    // `command`: a program name looked up on PATH, or a path.
    explicit CommandPageOpener(std::string command = std::string(kDefaultCommand))
        : command_(std::move(command)) {}
    ~CommandPageOpener() override;
    CommandPageOpener(const CommandPageOpener&) = delete;
    CommandPageOpener& operator=(const CommandPageOpener&) = delete;

    // Starts `command address`; the address must be non-empty, must not
    // begin with '-' (it would read as an option) and holds no control
    // characters.
    Status<Error> open(const std::string& address) override;
    const std::string& command() const { return command_; }

private:
    void reap();

    const std::string command_;
    std::vector<pid_t> children_;
};

}  // namespace slate
