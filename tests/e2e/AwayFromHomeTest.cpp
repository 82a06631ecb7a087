// Prepared at home, used away: the sample host names the relay of the NAT
// test bed's internet in its remote invitation and pairs with the receiver
// program on the receiver's own network (behind router a), where its grant
// prepares the computer for use away from home. The host then moves behind
// the other router (b) and joins the remote session of the code it prints
// (--print-relay-code); the receiver, still behind router a, shows its
// pictures through the relay between the two routers. No STUN service
// answers and router b maps each destination to a port of its own, so no
// direct path opens and the host selects the relay at its deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "pairing/RelayInvitation.h"
#include "platform_video/H264Fixtures.h"
#include "support/FileAndTime.h"
#include "support/InCi.h"
#include "support/InternetRelay.h"
#include "support/NatTestBed.h"
#include "support/TestCertificates.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

std::string built(const std::string& program) {
    return std::string(SLATE_BINARY_DIR) + "/bin/" + program;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

class AwayFromHome : public ProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"receiver", "samplehost", "testrelay"});
        if (IsSkipped()) return;
        const auto& iso = isolation();
        SLATE_REQUIRE_OR_SKIP(iso.privateNetwork && iso.realRoot,
                              "needs root and a private network namespace: " << iso.problem);
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());  // made on first use
        bed.emplace(NatKind::portPreserving, NatKind::symmetric);
        ASSERT_TRUE(bed->problem().empty()) << bed->problem();
        relay.emplace(*bed, certificates);
        ASSERT_TRUE(relay->ok()) << relay->output();
        relayAddress = std::string(NatTestBed::stunAddresses[0]) + ":" + std::to_string(relay->mediaPort());
        std::ofstream(dir / "info.json") << nlohmann::json{{"P2PSignalingPort", relay->signalPort()}}.dump();
    }

    // The sample host's program run with `args` in namespace `side`'s host.
    std::vector<std::string> hostIn(char side, std::vector<std::string> args) const {
        args.insert(args.begin(), {built("samplehost"), "--state", hostState.string()});
        return NatTestBed::inside(bed->host(side), std::move(args));
    }

    std::optional<NatTestBed> bed;
    TestCertificates certificates;
    std::optional<InternetRelay> relay;
    std::string relayAddress;  // the relay's address and media port on the internet
};

TEST_F(AwayFromHome, TheComputerPreparedAtHomeShowsItsPicturesFromBehindAnotherRouter) {
    // At home: the host names the relay and prints a pairing code for the
    // receiver on its own network.
    ProgramRun printing(
        hostIn('a', {"--name", "Studio Mac", "--invitation-relay", relayAddress, "--print-pairing-code"}));
    ASSERT_EQ(printing.wait(), 0) << printing.output();
    const std::string code = firstLine(printing.output());
    ASSERT_TRUE(code.starts_with("QLLAN1.")) << printing.output();

    ProgramRun receiver(NatTestBed::inside(
        bed->host('a'),
        {built("receiver"), "--data-dir", data.string(), "--port", std::to_string(port), "--headless",
         "--pair-code", code, "--info", (dir / "info.json").string(), "--relay-ca",
         certificates.caFile().string(), "--dump-frames", frames.string(), "--dump-every", "1"}));
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();

    // The host dials the receiver's LAN address; its grant prepares the
    // computer for the road without anyone asking.
    ProgramRun home(
        hostIn('a', {"--connect", NatTestBed::lanAddress('a') + ":" + std::to_string(port), "--seconds", "4",
                     "--remote-pairing", "grant", "--report", (dir / "home.json").string()}));
    ASSERT_EQ(home.wait(), 0) << home.output() << receiver.output();
    ASSERT_TRUE(receiver.waitForOutput("remote bootstrap credential saved")) << receiver.output();
    EXPECT_TRUE(receiver.printed("route: 局域网直连")) << receiver.output();
    const auto granted = readJSONFile(dir / "home.json");
    ASSERT_EQ(granted["remotePairing"]["acks"], 1) << granted.dump();

    // Away: the relay code names the relay set at home and the granted room.
    ProgramRun coding(hostIn('b', {"--print-relay-code"}));
    ASSERT_EQ(coding.wait(), 0) << coding.output();
    const std::string relayCode = firstLine(coding.output());
    const auto invitation = RelayInvitation::parse(relayCode);
    ASSERT_TRUE(invitation) << "not a relay code";
    EXPECT_EQ(invitation->host(), NatTestBed::stunAddresses[0]);
    EXPECT_EQ(invitation->port(), relay->mediaPort());
    EXPECT_EQ(invitation->room(), granted["remotePairing"].value("room", ""));
    std::ofstream(dir / "invitation.txt") << relayCode << "\n";

    ProgramRun away(NatTestBed::inside(
        bed->host('b'), remoteHostArgs(built("samplehost"), certificates.caFile(), relay->signalPort(), "60",
                                       h264FixtureDir() / (std::string(kFixture720) + ".h264"))));
    EXPECT_TRUE(receiver.waitForOutput("status: 中继连接 · 已加密，正在确认电脑…", 1, 120s))
        << receiver.output() << away.output() << relay->output();
    ASSERT_TRUE(receiver.waitForOutput("route: 中继", 1, 60s)) << receiver.output() << away.output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 5, 60s)) << receiver.output() << away.output();
    EXPECT_TRUE(away.printed("remote path 中继连接 · 已加密")) << away.output();

    away.stop(SIGINT);
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    // The invitation's code never reaches the receiver's output.
    EXPECT_EQ(receiver.output().find("LF1."), std::string::npos);
}

}  // namespace
}  // namespace slate::test
