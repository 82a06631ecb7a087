#pragma once
// A program's options kept in one table, from which its usage text is made:
// the summary lists every option of the table, then each option has a row
// with what it does. The README's table of the program lists the same
// options (a test compares the two). Header only, so that every tool can
// print its usage without linking the platform library.
//
//   constexpr slate::OptionHelp kOptions[] = {
//       {"--port N", "listen on TCP port N (default 9000)"},
//   };
//   std::fputs(slate::usageText("receiver", kOptions).c_str(), stdout);

#include <span>
#include <string>
#include <string_view>

namespace slate {

struct OptionHelp {
    // The option as typed, with a placeholder for its value: "--port N".
    std::string_view synopsis;
    // What it does: one paragraph, wrapped when printed.
    std::string_view help;
    // Shown without brackets in the summary.
    bool required = false;
};

namespace usage_detail {

inline constexpr std::size_t kWidth = 80;
inline constexpr std::size_t kHelpColumn = 24;

// Appends the words of `text` to `out`, the first at the current column
// `column`, later lines starting at `indent`, breaking before `kWidth`.
inline void appendWrapped(std::string& out, std::string_view text, std::size_t column, std::size_t indent) {
    bool first = true;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = text.find(' ');
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        if (!first && column + 1 + word.size() > kWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
}

}  // namespace usage_detail

// The usage text: "usage: PROGRAM [OPTION ARG] ...", a blank line, one row
// per option and one for -h/--help, then `notes` (if any) after a blank line.
inline std::string usageText(std::string_view program, std::span<const OptionHelp> options,
                             std::string_view notes = {}) {
    using namespace usage_detail;
    std::string out = "usage: ";
    out += program;
    const std::size_t indent = out.size() + 1;
    std::size_t column = out.size();
    for (const OptionHelp& option : options) {
        std::string item =
            option.required ? std::string(option.synopsis) : "[" + std::string(option.synopsis) + "]";
        if (column + 1 + item.size() > kWidth) {
            out += '\n';
            out.append(indent - 1, ' ');
            column = indent - 1;
        }
        out += ' ';
        out += item;
        column += 1 + item.size();
    }
    out += "\n\n";
    const auto row = [&out](std::string_view synopsis, std::string_view help) {
        out += "  ";
        out += synopsis;
        std::size_t at = 2 + synopsis.size();
        if (at + 2 > kHelpColumn) {
            out += '\n';
            at = 0;
        }
        out.append(kHelpColumn - at, ' ');
        appendWrapped(out, help, kHelpColumn, kHelpColumn);
        out += '\n';
    };
    for (const OptionHelp& option : options) row(option.synopsis, option.help);
    row("-h, --help", "print this text and exit");
    if (!notes.empty()) {
        out += '\n';
        out += notes;
        if (!notes.ends_with('\n')) out += '\n';
    }
    return out;
}

// Whether an argument asks for the usage.
inline bool asksForHelp(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

}  // namespace slate
