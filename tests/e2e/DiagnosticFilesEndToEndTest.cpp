// The receiver program's diagnostic files after a real connection of the
// sample host: "connection-startup.log" holds the start-up phases of that
// connection in the order they happened (and the refusal's phase when the
// host is not the selected one), and the connection event log and snapshot
// carry the build version of the program's info file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct StartupLine {
    std::string attempt;
    std::string phase;
    long elapsedMs = 0;
};

// The start-up log's lines; a line of another form fails the test.
std::vector<StartupLine> startupLines(const std::string& log) {
    static const std::regex form(
        R"(startup attempt=([0-9A-F]{8}) phase=([a-z-]+) elapsed-ms=(\d+) scope=receiver)");
    std::vector<StartupLine> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, form)) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        lines.push_back({match[1], match[2], std::stol(match[3])});
    }
    return lines;
}

class DiagnosticFilesEndToEnd : public ProgramsTest {
protected:
    fs::path documents() const { return data / "Documents"; }

    // The receiver without a window, paired with this test's sample host,
    // with `info` (if any) as its info file.
    std::unique_ptr<ProgramRun> startReceiver(const std::string& code, std::optional<std::string> info) {
        std::vector<std::string> args{"receiver",           "--data-dir", data.string(), "--port",
                                      std::to_string(port), "--headless", "--pair-code", code};
        // Without --info the program reads Info.json beside itself; an
        // empty object stands for "no info file" whatever lies there.
        const fs::path file = dir / "Info.json";
        std::ofstream(file) << info.value_or("{}");
        args.insert(args.end(), {"--info", file.string()});
        auto receiver = std::make_unique<ProgramRun>(args);
        EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
        return receiver;
    }

    // The sample host with the state in `state` connects for a second.
    std::string connectHost(const fs::path& state) {
        ProgramRun host({"samplehost", "--state", state.string(), "--connect",
                         "127.0.0.1:" + std::to_string(port), "--seconds", "1"});
        host.wait();
        return host.output();
    }
};

TEST_F(DiagnosticFilesEndToEnd, TheStartupLogHoldsOneConnectionsPhasesInOrder) {
    struct Case {
        const char* name;
        bool paired;  // the host that connects is the selected, paired one
        std::vector<std::string> phases;
    };
    const Case cases[] = {
        {"the selected host",
         true,
         {"accepted", "offer-received", "credential-read-start", "credential-read-end", "proof-verified",
          "adopted", "hello-queued"}},
        // Another host's offer is refused before any credential is looked up.
        {"a host that is not selected", false, {"accepted", "offer-received", "adopt-block-selection"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        port = freeTcpPort();
        auto receiver = startReceiver(pairingCode(), std::nullopt);
        const fs::path state = c.paired ? hostState : dir / "stranger";
        const std::string hostOutput = connectHost(state);
        if (c.paired) {
            EXPECT_TRUE(receiver->waitForOutput("connected: yes")) << receiver->output() << hostOutput;
        } else {
            EXPECT_TRUE(receiver->waitForOutput("receiver lan handshake rejected")) << receiver->output();
        }
        ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

        const auto lines = startupLines(readText(documents() / "connection-startup.log"));
        // The secret store's first read, at the receiver's creation, is timed
        // outside any connection; then comes the connection's own attempt.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].phase, "keychain-read-start");
        EXPECT_EQ(lines[1].phase, "keychain-read-end");
        EXPECT_EQ(lines[0].attempt, lines[1].attempt);

        std::map<std::string, std::vector<StartupLine>> attempts;
        for (std::size_t i = 2; i < lines.size(); ++i) attempts[lines[i].attempt].push_back(lines[i]);
        ASSERT_EQ(attempts.size(), 1u) << readText(documents() / "connection-startup.log");
        const auto& connection = attempts.begin()->second;
        EXPECT_NE(connection.front().attempt, lines[0].attempt);
        std::vector<std::string> phases;
        long previous = 0;
        for (const auto& line : connection) {
            phases.push_back(line.phase);
            EXPECT_GE(line.elapsedMs, previous) << line.phase;
            previous = line.elapsedMs;
        }
        EXPECT_EQ(phases, c.phases);
        // A connection's start-up takes milliseconds, not the 10 s allowed.
        EXPECT_LT(previous, 10'000);
    }
}

TEST_F(DiagnosticFilesEndToEnd, TheDiagnosticFilesCarryTheInfoFilesVersion) {
    struct Case {
        const char* info;
        const char* version;
    };
    const Case cases[] = {
        {R"({"CFBundleVersion": "7.8.9"})", "7.8.9"},
        {R"({"CFBundleShortVersionString": "1.0"})", "unknown"},
        {R"({"CFBundleVersion": 42})", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        fs::remove_all(data);
        port = freeTcpPort();
        auto receiver = startReceiver(pairingCode(), c.info);
        const std::string hostOutput = connectHost(hostState);
        EXPECT_TRUE(receiver->waitForOutput("connected: yes")) << receiver->output() << hostOutput;
        EXPECT_TRUE(receiver->waitForOutput("connected: no")) << receiver->output();
        // The watchdog writes the snapshot of the changed state within 2 s.
        const fs::path snapshot = documents() / "connection-diagnostic.json";
        for (int i = 0; i < 60 && !fs::exists(snapshot); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

        const Json written = Json::parse(readText(snapshot), nullptr, false);
        ASSERT_TRUE(written.is_object()) << readText(snapshot);
        EXPECT_EQ(written.value("version", ""), c.version);

        std::istringstream events(readText(documents() / "connection-events.jsonl"));
        int lines = 0;
        for (std::string line; std::getline(events, line); ++lines) {
            const Json event = Json::parse(line, nullptr, false);
            ASSERT_TRUE(event.is_object()) << line;
            EXPECT_EQ(event.value("version", ""), c.version) << line;
        }
        // The admission and the unpaused video are logged at least.
        EXPECT_GE(lines, 2);
    }
}

}  // namespace
}  // namespace slate::test
