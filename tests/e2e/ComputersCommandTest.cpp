// The receiver program's computer options, run as separate processes with
// the sample host: --list-computers prints the LAN pairing a --pair-code run
// stored, --select chooses it on a later run (the host then gets in), and an
// unknown or malformed identifier is refused before anything changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "platform/Bytes.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate::test {
namespace {

using Json = nlohmann::json;

// Every file under `folder` with its bytes.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().string()] = bytes.str();
    }
    return files;
}

class ComputersCommand : public ProgramsTest {
protected:
    // A --pair-code run stores the sample host's pairing; it is stopped once
    // it listens for that host. Returns the code's body.
    Json pairOnce() {
        const std::string code = pairingCode({"--name", "Studio Mac"});
        const auto body = encoding::fromBase64Url(code.substr(7));
        EXPECT_TRUE(body);
        if (!body) return {};

        auto receiver = startPairedReceiver(code);
        EXPECT_EQ(receiver->stop(), 0) << receiver->output();
        return Json::parse(toString(*body));
    }

    std::string list(int expectedStatus = 0) {
        ProgramRun listing({"receiver", "--data-dir", data.string(), "--list-computers"});
        EXPECT_EQ(listing.wait(), expectedStatus) << listing.output();
        return listing.output();
    }
};

TEST_F(ComputersCommand, ListsTheStoredPairingAndSelectsItOnALaterRun) {
    EXPECT_EQ(list(), "");

    const Json body = pairOnce();
    const std::string host = body.value("host", "");
    ASSERT_TRUE(uuid::isCanonicalLower(host)) << body.dump();
    // The window list's caption: system and status, then the pairing's state.
    EXPECT_EQ(list(), host + "\tLAN\tStudio Mac\tMac · 点按连接 | 已扫码 · 请在5分钟内首次连接电脑\n");

    ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port), "--headless",
                         "--select", host});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
    ProgramRun sample({"samplehost", "--state", hostState.string(), "--connect",
                       "127.0.0.1:" + std::to_string(port), "--seconds", "0.5", "--report",
                       (dir / "report.json").string()});
    ASSERT_EQ(sample.wait(), 0) << sample.output() << receiver.output();
    std::ifstream report(dir / "report.json");
    EXPECT_EQ(Json::parse(report)["handshake"], "ok");
    EXPECT_TRUE(receiver.waitForOutput("status: Connected")) << receiver.output();
    EXPECT_EQ(receiver.stop(), 0) << receiver.output();

    // The session was the pairing's first use: its caption says so now.
    EXPECT_EQ(list(), host + "\tLAN\tStudio Mac\tMac · 点按连接 | 已配对 · 同一局域网连接\n");
}

TEST_F(ComputersCommand, AnUnknownOrMalformedSelectionIsRefusedAndChangesNothing) {
    const std::string host = pairOnce().value("host", "");
    const auto listed = list();
    const auto before = filesUnder(data);
    ASSERT_FALSE(before.empty());

    for (const std::string& id : {uuid::randomLower(), uuid::upper(host), std::string("../../etc"),
                                  std::string(64, 'a'), std::string("bad\x1b[2Jid")}) {
        SCOPED_TRACE(id);
        ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                             "--headless", "--select", id});
        EXPECT_EQ(receiver.wait(), 2) << receiver.output();
        EXPECT_TRUE(receiver.printed("no LAN pairing or saved computer is named")) << receiver.output();
        EXPECT_FALSE(receiver.printed("receiver listener")) << receiver.output();
        EXPECT_FALSE(receiver.printed("\x1b")) << "a control character reached the terminal";
    }
    EXPECT_EQ(filesUnder(data), before);
    EXPECT_EQ(list(), listed);

    // Options that contradict each other are refused before anything runs.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list-computers", "--select", host},
          std::vector<std::string>{"--select", host, "--pair-code", "QLLAN1.abc"},
          std::vector<std::string>{"--select", ""}, std::vector<std::string>{"--list-computers=yes"}}) {
        std::vector<std::string> all = {"receiver", "--data-dir", data.string(), "--headless"};
        all.insert(all.end(), args.begin(), args.end());
        ProgramRun receiver(all);
        EXPECT_EQ(receiver.wait(), 2) << receiver.output();
        EXPECT_TRUE(receiver.printed("usage: receiver")) << receiver.output();
    }
    EXPECT_EQ(filesUnder(data), before);
}

}  // namespace
}  // namespace slate::test
