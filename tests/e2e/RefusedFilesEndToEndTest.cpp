// The receiver program started over stored files nested far deeper than any
// it writes (about 100,000 levels, which used to overflow its stack when it
// rewrote its settings at start): it starts with defaults, says which file
// it refused, and keeps the refused content rather than writing over it,
// even though the start takes a pairing code and so writes its settings and
// its pairings at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "platform/Encoding.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "receiver/LANPairingStore.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kDeep = std::string(100'000, '[') + std::string(100'000, ']');

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void spill(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The files in `folder` whose names start with `prefix`.
std::vector<fs::path> named(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

class RefusedFiles : public ProgramsTest {
protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        if (!IsSkipped()) code = pairingCode();
    }

    fs::path defaultsFile() const { return data / "defaults.json"; }
    fs::path infoFile() const { return dir / "Info.json"; }

    std::string code;  // the sample host's LAN pairing code

    // Starts the receiver without a window, paired with the sample host's
    // code, waits until it listens for that host, stops it.
    std::string runOnce() {
        ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                             "--headless", "--info", infoFile().string(), "--pair-code", code});
        EXPECT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
        EXPECT_EQ(receiver.stop(), 0) << receiver.output();
        return receiver.output();
    }
};

TEST_F(RefusedFiles, DeepFilesAreReportedKeptAndTheProgramStartsWithDefaults) {
    const std::string deepSettings = R"({"SlateViewerPanel.videoSizing":{"array":)" + kDeep + "}}";
    const std::string deepProfiles = R"({"profiles":)" + kDeep + "}";
    std::string output;  // of the first start of the case being run
    const Json settingsWithDeepProfiles = {
        {"remoteHostProfiles.v1", {{"data", encoding::base64(viewOf(deepProfiles))}}}};

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> said;  // lines the program must print
        std::function<void()> kept;     // the refused content is still there
        bool movedOutOfTheWay;          // the next start no longer meets it
    };
    const Case cases[] = {
        {"settings file",
         [&] { spill(defaultsFile(), deepSettings); },
         {"defaults.json is refused (nested too deep); moved it to defaults.json.corrupt-"},
         [&] {
             const auto aside = named(data, "defaults.json.corrupt-");
             ASSERT_EQ(aside.size(), 1u);
             EXPECT_EQ(slurp(aside[0]), deepSettings);
         },
         true},
        {"info file",
         [&] { spill(infoFile(), "{\"P2PICEServers\":" + kDeep + "}"); },
         {infoFile().string() + " is refused (nested too deep); using defaults"},
         [&] { EXPECT_EQ(slurp(infoFile()), "{\"P2PICEServers\":" + kDeep + "}"); },
         false},
        {"saved computers",
         [&] { spill(defaultsFile(), settingsWithDeepProfiles.dump()); },
         {"saved computers in " + defaultsFile().string() +
          " are unreadable; kept them as "
          "remoteHostProfiles.v1.refused-"},
         [&] {
             const Json settings = Json::parse(slurp(defaultsFile()));
             bool keptAside = false;
             for (const auto& [key, value] : settings.items()) {
                 if (key.starts_with("remoteHostProfiles.v1.refused-")) {
                     keptAside = value == settingsWithDeepProfiles["remoteHostProfiles.v1"];
                 }
             }
             EXPECT_TRUE(keptAside) << settings.dump().substr(0, 400);
         },
         true},
        {"stored LAN pairings",
         [&] {
             SecretStore secrets(Paths(data).secrets());
             ASSERT_TRUE(secrets.save(LANPairingStore::kService, LANPairingStore::kAccount,
                                      viewOf(R"({"hosts":)" + kDeep + "}")));
         },
         {"the stored LAN pairings are unreadable; starting with none",
          "kept the unreadable LAN pairings as item hosts.refused-"},
         [&] {
             const std::string said = "kept the unreadable LAN pairings as item ";
             const auto at = output.find(said);
             ASSERT_NE(at, std::string::npos);
             const std::string account =
                 output.substr(at + said.size(), output.find('\n', at) - at - said.size());
             SecretStore secrets(Paths(data).secrets());
             auto item = secrets.read(LANPairingStore::kService, account);
             ASSERT_TRUE(item) << account;
             EXPECT_EQ(toString(*item), R"({"hosts":)" + kDeep + "}");
             // The pairing the code brought was stored in its place.
             auto current = secrets.read(LANPairingStore::kService, LANPairingStore::kAccount);
             ASSERT_TRUE(current);
             EXPECT_TRUE(LANPairingStore::decode(*current).has_value());
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove(infoFile());
        c.arrange();
        output = runOnce();
        for (const auto& line : c.said) EXPECT_NE(output.find(line), std::string::npos) << output;
        c.kept();
        // A second start over what the first one left: moved content is not
        // met again; content left in place is refused again, still intact.
        const std::string again = runOnce();
        if (c.movedOutOfTheWay) {
            EXPECT_EQ(again.find("refused ("), std::string::npos) << again;
            EXPECT_EQ(again.find("unreadable"), std::string::npos) << again;
        }
        c.kept();
    }
}

}  // namespace
}  // namespace slate::test
