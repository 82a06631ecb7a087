// Saved computers with the program's credential functions: their invitation
// codes kept by the relay credential store in the secret store, so that a
// saved computer survives a restart, and its removal takes the code along.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pairing/RelayCredentials.h"
#include "pairing/RelayInvitation.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/RelayCredentialFunctions.h"

namespace slate::test {
namespace {

class SavedComputerCredentials : public ::testing::Test {
protected:
    void build() {
        if (rig.receiver) rig.receiver->shutdown();
        VideoReceiverServices services = rig.storeServices();
        services.remoteCredentials = relayCredentialFunctions(credentials);
        services.relayCredentials = credentials;
        rig.receiver = VideoReceiver::create(std::move(services));
        rig.receiver->setDelegate(rig.screen);
    }

    ReceiverRig rig;
    std::shared_ptr<RelayCredentials> credentials =
        std::make_shared<RelayCredentials>(rig.secrets, rig.clock);
};

TEST_F(SavedComputerCredentials, SaveListRestartAndRemove) {
    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
    build();
    const auto invitation = RelayInvitation::generate("relay.example.net", 9443);
    const std::string code = invitation->encodedCode();
    const std::string room = invitation->room();
    ASSERT_TRUE(rig.receiver->saveRemotePairing(code).has_value());
    ASSERT_TRUE(rig.receiver->connectRemote(code).has_value());
    const std::string account = RemoteHostProfiles::account(room);
    EXPECT_EQ(credentials->load(account), code);
    // Only the computer's own account holds the room key.
    EXPECT_EQ(credentials->load(RelayCredentials::kLegacyAccount), std::nullopt);

    build();  // a restart over the same stores
    const auto rows = rig.receiver->unifiedComputerProfiles();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, room);
    EXPECT_TRUE(rig.receiver->canSelectSavedComputer(room));  // its code loads and names it

    ASSERT_TRUE(rig.receiver->removeRemoteHost(room).has_value());
    EXPECT_TRUE(rig.receiver->unifiedComputerProfiles().empty());
    EXPECT_EQ(credentials->load(account), std::nullopt);

    // The reads showed in the start-up trace.
    const auto trace = rig.dir / "Documents" / "connection-startup.log";
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(trace);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("keychain") != std::string::npos;
    }));
}

// One writer keeps the start-up log, and a relay-credential read is one
// secret-store read: outside a connection attempt a receiver's reads show
// as one start and one end line, however many credentials it reads.
TEST_F(SavedComputerCredentials, CredentialReadsShowOnceInTheOneStartupLog) {
    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
    build();
    const auto invitation = RelayInvitation::generate("relay.example.net", 9443);
    ASSERT_TRUE(rig.receiver->saveRemotePairing(invitation->encodedCode()).has_value());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.receiver->canSelectSavedComputer(invitation->room()));
    rig.receiver->shutdown();  // the log is complete once it returns

    // Two receivers wrote here, the rig's first one and the one built
    // above: each has one unscoped attempt with one start and one end.
    std::ifstream in(rig.dir / "Documents" / "connection-startup.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_NE(lines[i].find(" phase=keychain-read-start "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i + 1].find(" phase=keychain-read-end "), std::string::npos) << lines[i + 1];
        EXPECT_EQ(lines[i].substr(0, 25), lines[i + 1].substr(0, 25)) << "one attempt";
    }
    EXPECT_NE(lines[0].substr(0, 25), lines[2].substr(0, 25));
}

TEST_F(SavedComputerCredentials, RemovalAlsoDeletesTheOlderItemWhenItNamesTheComputer) {
    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
    const auto mine = RelayInvitation::generate("relay.example.net", 9443);
    const auto other = RelayInvitation::generate("relay.example.net", 9443);
    for (const auto* legacy : {&*mine, &*other}) {
        ASSERT_TRUE(credentials->save(legacy->encodedCode(), RelayCredentials::kLegacyAccount));
        build();
        ASSERT_TRUE(rig.receiver->saveRemotePairing(mine->encodedCode()).has_value());
        ASSERT_TRUE(rig.receiver->removeRemoteHost(mine->room()).has_value());
        // An older item of this computer goes; one naming another stays.
        EXPECT_EQ(credentials->load(RelayCredentials::kLegacyAccount).has_value(), legacy == &*other);
        (void)credentials->remove(RelayCredentials::kLegacyAccount);
    }
}

}  // namespace
}  // namespace slate::test
