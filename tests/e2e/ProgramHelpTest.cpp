// Every program of the build prints its usage for --help and -h on standard
// output and exits 0; a program with an options table in the README lists
// exactly the options of that table, in its summary and in its rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace slate::test {
namespace {

struct ProgramOutput {
    int status = -1;
    std::string out;  // standard output only
};

// Runs a program of the build's bin folder with `argument`, standard error
// thrown away.
ProgramOutput runProgram(const std::string& program, const std::string& argument) {
    const std::string command =
        "'" + std::string(SLATE_BINARY_DIR) + "/bin/" + program + "' " + argument + " 2>/dev/null </dev/null";
    ProgramOutput run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::set<std::string> optionsIn(const std::string& text) {
    static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z0-9][a-z0-9-]*))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert((*it)[2]);
    return found;
}

struct Usage {
    std::set<std::string> summary;  // the "usage:" paragraph
    std::set<std::string> rows;     // the synopsis column of the option rows
};

// The summary runs to the first blank line; an option row starts with two
// spaces and a dash, and its synopsis ends at the next two spaces.
Usage readUsage(const std::string& text) {
    Usage usage;
    std::istringstream in(text);
    std::string line;
    std::string summary;
    bool inSummary = true;
    while (std::getline(in, line)) {
        if (inSummary) {
            if (line.empty()) {
                inSummary = false;
                continue;
            }
            summary += line + "\n";
            continue;
        }
        if (!line.starts_with("  -")) continue;
        const auto end = line.find("  ", 2);
        for (const auto& name :
             optionsIn(line.substr(2, end == std::string::npos ? std::string::npos : end - 2)))
            usage.rows.insert(name);
    }
    usage.summary = optionsIn(summary);
    usage.summary.erase("--help");
    usage.rows.erase("--help");
    return usage;
}

// The options of the README table that follows the first line starting with
// `anchor`: the first cell of each row.
std::set<std::string> readmeOptions(const std::string& anchor) {
    std::ifstream in(std::filesystem::path(SLATE_SOURCE_DIR) / "README.md");
    std::string line;
    while (std::getline(in, line) && !line.starts_with(anchor)) {
    }
    std::set<std::string> found;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (!line.starts_with("|")) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        // The first cell ends at the first "|" not escaped as "\|".
        std::size_t end = 1;
        while (end < line.size() && !(line[end] == '|' && line[end - 1] != '\\')) ++end;
        for (const auto& name : optionsIn(line.substr(1, end - 1))) found.insert(name);
    }
    return found;
}

const char* const kPrograms[] = {"receiver", "samplehost",    "testrelay", "relayprobe",
                                 "rtcpeer",  "stunresponder", "natrouter", "testaccount"};

TEST(ProgramHelp, EveryProgramPrintsItsUsageForHelpAndExitsZero) {
    for (const char* program : kPrograms) {
        if (!std::filesystem::exists(std::filesystem::path(SLATE_BINARY_DIR) / "bin" / program)) {
            // The test account service is built only where cpp-httplib is.
            if (std::string_view(program) != "testaccount") ADD_FAILURE() << program << " is not built";
            continue;
        }
        for (const char* argument : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(program) + " " + argument);
            const ProgramOutput run = runProgram(program, argument);
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_TRUE(run.out.starts_with(std::string("usage: ") + program)) << run.out;
            const Usage usage = readUsage(run.out);
            EXPECT_FALSE(usage.rows.empty()) << run.out;
            EXPECT_EQ(usage.summary, usage.rows) << run.out;
        }
    }
}

// Each program with an options table in the README, and the line the table
// follows. A program gaining a table gets its line here.
struct DocumentedProgram {
    const char* program;
    const char* readmeAnchor;
};
const DocumentedProgram kDocumented[] = {
    {"receiver", "`build/bin/receiver`"},
    {"samplehost", "`build/bin/samplehost` is"},
    {"testrelay", "`build/bin/testrelay` is"},
};

TEST(ProgramHelp, TheUsageListsTheOptionsOfTheReadmesTable) {
    for (const auto& documented : kDocumented) {
        SCOPED_TRACE(documented.program);
        const auto table = readmeOptions(documented.readmeAnchor);
        ASSERT_FALSE(table.empty()) << "no README table after " << documented.readmeAnchor;
        const ProgramOutput run = runProgram(documented.program, "--help");
        ASSERT_EQ(run.status, 0) << run.out;
        const Usage usage = readUsage(run.out);
        EXPECT_EQ(usage.rows, table) << run.out;
        EXPECT_EQ(usage.summary, table) << run.out;
    }
}

// The note that an unknown identifier is refused belongs to --select.
TEST(ProgramHelp, TheReceiversSelectRowSaysAnUnknownIdentifierIsRefused) {
    const ProgramOutput run = runProgram("receiver", "--help");
    const auto select = run.out.find("\n  --select ID");
    const auto scan = run.out.find("\n  --scan-image FILE");
    ASSERT_NE(select, std::string::npos) << run.out;
    ASSERT_NE(scan, std::string::npos) << run.out;
    const auto note = run.out.find("unknown ID is an error");
    EXPECT_GT(note, select) << run.out;
    EXPECT_LT(note, scan) << run.out;
}

}  // namespace
}  // namespace slate::test
