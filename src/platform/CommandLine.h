#pragma once
// Reads a program's arguments one option at a time. "--name value" and
// "--name=value" are the same; a flag given "=value" is an error.
//
//   CommandLine args(argc, argv);
//   while (args.next()) {
//       if (args.name() == "--port") { auto v = args.value(); ... }
//   }

#include <expected>
#include <optional>
#include <string>

namespace slate {

class CommandLine {
public:
    CommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Moves to the next argument; false after the last one.
    bool next() {
        if (++index_ >= argc_) return false;
        name_ = argv_[index_];
        inlineValue_.reset();
        if (const auto eq = name_.find('='); name_.starts_with("--") && eq != std::string::npos) {
            inlineValue_ = name_.substr(eq + 1);
            name_.resize(eq);
        }
        return true;
    }

    // The option, without an "=value" part.
    const std::string& name() const { return name_; }
    // Whether the value came with the option as "--name=value".
    bool hasInlineValue() const { return inlineValue_.has_value(); }
    // The argument read last, as it stands in argv: the option, or its value
    // once value() took the following argument.
    char* current() const { return argv_[index_]; }

    // The option's value: its "=value" part, else the following argument.
    std::expected<std::string, std::string> value() {
        if (inlineValue_) return *inlineValue_;
        if (index_ + 1 >= argc_) return std::unexpected(name_ + " needs a value");
        return std::string(argv_[++index_]);
    }
    // Checks that a flag came without a value.
    std::expected<void, std::string> flag() const {
        if (inlineValue_) return std::unexpected(name_ + " takes no value");
        return {};
    }

private:
    const int argc_;
    char** const argv_;
    int index_ = 0;
    std::string name_;
    std::optional<std::string> inlineValue_;
};

}  // namespace slate
