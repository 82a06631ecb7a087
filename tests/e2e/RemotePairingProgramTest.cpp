// Remote pairing with the receiver program and the sample host as separate
// processes: the host's bound "featureAccess" grants the permission, its
// grant is saved as the computer's credential in the data folder, and a
// later run keeps both (it asks nothing again).

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "platform/UserDefaults.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

using Json = nlohmann::json;

class RemotePairingProgram : public ProgramsTest {
protected:
    // The sample host dialling the receiver with `answer` to a remote
    // pairing request; with `extra` options.
    std::unique_ptr<ProgramRun> startHost(const std::string& answer,
                                          const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"samplehost",
                                      "--state",
                                      hostState.string(),
                                      "--connect",
                                      "127.0.0.1:" + std::to_string(port),
                                      "--seconds",
                                      "4",
                                      "--remote-pairing",
                                      answer,
                                      "--report",
                                      (dir / "report.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }
    // The host's run to its end, and its report.
    Json finishHost(ProgramRun& host) {
        EXPECT_EQ(host.wait(), 0) << host.output();
        hostOutput = host.output();
        return readJSONFile(dir / "report.json");
    }
    Json runHost(const std::string& answer) { return finishHost(*startHost(answer)); }
    std::string list() {
        ProgramRun listing({"receiver", "--data-dir", data.string(), "--list-computers"});
        EXPECT_EQ(listing.wait(), 0) << listing.output();
        return listing.output();
    }
    // Every file under the data folder, as one text.
    std::string dataFiles() {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            all += bytes.str();
        }
        return all;
    }
    std::string hostOutput;
};

TEST_F(RemotePairingProgram, TheGrantIsSavedAndALaterRunKeepsIt) {
    const std::string code = pairingCode({"--name", "Studio Mac"});
    const std::string host = readJSONFile(hostState / "identity.json").value("host", "");
    auto receiver = startPairedReceiver(code);
    const Json first = runHost("grant");
    EXPECT_TRUE(receiver->waitForOutput("remote bootstrap credential saved")) << receiver->output();
    EXPECT_EQ(receiver->stop(), 0) << receiver->output();
    ASSERT_EQ(first["remotePairing"]["acks"], 1) << first.dump();
    const std::string room = first["remotePairing"]["room"];
    const std::string sas = first["remotePairing"]["sas"];
    EXPECT_NE(hostOutput.find("remote pairing check code " + sas), std::string::npos);

    // The permission and the remote switch are kept in the defaults.
    UserDefaults defaults(data / "defaults.json");
    EXPECT_EQ(defaults.boolean("SlateViewerPanel.ownerRemotePreview"), true);
    EXPECT_EQ(defaults.boolean("SlateViewerPanel.remoteEnabled"), true);
    // The LAN pairing now stands for the saved computer: one row, the host's name.
    // Its caption is the one the window's list gives it on a later start:
    // prepared for away use, not a LAN-only pairing.
    const std::string rows = list();
    EXPECT_EQ(rows, host + "\tLAN\tStudio Mac\tMac · 点按连接 | 自动连接 · 跨网可用\n");
    // The code is in the secret store only (no key or room key in a diagnostic or the log).
    const std::string files = dataFiles();
    EXPECT_NE(files.find(room), std::string::npos);  // the saved computer's id
    EXPECT_EQ(receiver->output().find("LF1."), std::string::npos);

    // A later run: the computer is already prepared, nothing is asked again.
    // The selected computer has the local network's head start of two
    // seconds from the selection; a Mac's LAN connection that comes after it
    // does not replace the remote attempt then dialing. So the host is up
    // and dialing before the receiver starts, as a host that already sees
    // the receiver on its network would be.
    auto secondHost = startHost("grant", {"--connect-wait", "60"});
    ASSERT_TRUE(secondHost->waitForOutput("dialing 127.0.0.1:")) << secondHost->output();
    ProgramRun again({"receiver", "--data-dir", data.string(), "--port", std::to_string(port), "--headless",
                      "--select", host});
    ASSERT_TRUE(again.waitForOutput("receiver listener stage=ready")) << again.output();
    const Json second = finishHost(*secondHost);
    EXPECT_EQ(again.stop(), 0) << again.output();
    EXPECT_EQ(second["handshake"], "ok") << again.output();
    EXPECT_EQ(second["remotePairing"]["requests"], 0) << second.dump();
    EXPECT_EQ(again.output().find("remote bootstrap request queued"), std::string::npos) << again.output();
}

}  // namespace
}  // namespace slate::test
