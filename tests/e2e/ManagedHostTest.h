#pragma once
// The fixture of the suites that run the receiver program with a saved
// remote computer selected and the sample host as that computer, their
// remote session going through the test relay: the relay and its
// invitation, the computer saved in the receiver's data folder, and the two
// programs' command lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DumpedPictures.h"
#include "e2e/ProgramsTest.h"
#include "e2e/SavedRemoteComputer.h"
#include "pairing/RelayInvitation.h"
#include "platform_video/H264Fixtures.h"
#include "relay/RelayRig.h"

namespace slate::test {

class ManagedHostTest : public ProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"receiver", "samplehost", "testrelay"});
        if (IsSkipped()) return;
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());  // made on first use
        relay.emplace(certificates);
        invitation = relay->invitation();
        mediaPort = relay->mediaPort();
        signalPort = relay->signalPort();
        std::ofstream(dir / "invitation.txt") << invitation->encodedCode() << "\n";
        std::ofstream(dir / "info.json") << nlohmann::json{{"P2PSignalingPort", signalPort}}.dump();
        saveComputer();
    }

    void saveComputer() {
        room = saveRemoteComputer(data, *invitation);
        ASSERT_FALSE(room.empty());
    }

    std::unique_ptr<ProgramRun> startReceiver() {
        return std::make_unique<ProgramRun>(
            remoteReceiverArgs("receiver", room, certificates.caFile(), frames));
    }

    std::unique_ptr<ProgramRun> startHost(double seconds, std::vector<std::string> extra = {}) {
        auto args = remoteHostArgs("samplehost", certificates.caFile(), signalPort, std::to_string(seconds),
                                   h264FixtureDir() / (std::string(kFixture720) + ".h264"));
        // On loopback the direct path would win; these tests are about the relay.
        args.push_back("--relay-only");
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }

    // A relay again on the ports of the one that went away, as a relay
    // restarted by its operator: the saved invitation still leads to it.
    void bringRelayBack() {
        relay.emplace(certificates, std::vector<std::string>{"--port", std::to_string(mediaPort),
                                                             "--signal-port", std::to_string(signalPort)});
        ASSERT_EQ(relay->mediaPort(), mediaPort);
    }

    TestCertificates certificates;
    std::optional<TestRelay> relay;
    std::optional<RelayInvitation> invitation;
    std::uint16_t mediaPort = 0;
    std::uint16_t signalPort = 0;
    std::string room;
};

}  // namespace slate::test
