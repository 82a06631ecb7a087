// Renaming a computer from the computers list through a receiver: a LAN
// pairing in its pairing store, a saved computer in the saved computers
// (only while remote computers are allowed), refusals that change nothing,
// and the list's view of the current connection without side effects.

#include "pairing/RelayInvitation.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/RemoteHostProfiles.h"

namespace slate::test {
namespace {

class RenameComputer : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        lan.id = uuid::randomLower();
        lan.name = "Old Mac";
        lan.os = "macos";
        lan.key = crypto::SecretBytes(crypto::randomBytes(32));
        lan.token = uuid::randomLower();
        auto invitation = RelayInvitation::generate("relay.test", 4433);
        ASSERT_TRUE(invitation);
        saved.id = invitation->room();
        saved.name = "Old PC";
        saved.publicKey = invitationPublicKey(*invitation).value_or("");
        saved.hostOS = "windows";
        credentials->put(RemoteHostProfiles::account(saved.id), invitation->encodedCode());
    }

    void build(bool remotePreview) {
        rig.receiver->shutdown();
        LANPairingStore::State pairings;
        pairings.hosts = {lan};
        ASSERT_TRUE(rig.secrets->save(LANPairingStore::kService, LANPairingStore::kAccount,
                                      *LANPairingStore::encode(pairings)));
        RemoteHostProfiles::State state;
        state.profiles = {saved};
        ASSERT_TRUE(
            rig.defaults->setData(RemoteHostProfiles::kDefaultsKey, RemoteHostProfiles::encode(state)));
        ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, remotePreview));
        rig.rebuild(credentials);
    }

    std::map<std::string, std::string> names() {
        std::map<std::string, std::string> out;
        for (const auto& row : rig.receiver->unifiedComputerProfiles()) out[row.id] = row.name;
        return out;
    }

    ReceiverRig rig;
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
    LANPairedHost lan;
    RemoteHostProfile saved;
};

TEST_F(RenameComputer, EachKindInItsOwnStoreAndRefusalsChangeNothing) {
    build(true);
    ASSERT_EQ(names(), (std::map<std::string, std::string>{{lan.id, "Old Mac"}, {saved.id, "Old PC"}}));
    EXPECT_TRUE(rig.receiver->renameComputer(lan.id, "Studio Mac"));
    EXPECT_TRUE(rig.receiver->renameComputer(saved.id, "  Office PC "));
    EXPECT_EQ(names(), (std::map<std::string, std::string>{{lan.id, "Studio Mac"}, {saved.id, "Office PC"}}));

    // Refused names and a refused kind leave the stores as they were.
    EXPECT_EQ(rig.receiver->renameComputer(saved.id, "").error(),
              ComputerSelectionError(RemoteHostProfileError::invalidName));
    EXPECT_EQ(rig.receiver->renameComputer(saved.id, std::string(61, 'x')).error(),
              ComputerSelectionError(RemoteHostProfileError::invalidName));
    EXPECT_FALSE(rig.receiver->renameComputer(lan.id, ""));
    EXPECT_FALSE(rig.receiver->renameComputer(uuid::randomLower(), "Nobody"));
    EXPECT_EQ(names(), (std::map<std::string, std::string>{{lan.id, "Studio Mac"}, {saved.id, "Office PC"}}));

    // Kept across a restart of the receiver.
    build(true);
    EXPECT_EQ(names()[lan.id], "Old Mac");  // the seed was written again by build()
    EXPECT_TRUE(rig.receiver->renameComputer(lan.id, "Again"));
    rig.receiver->shutdown();
    rig.rebuild(credentials);
    EXPECT_EQ(names()[lan.id], "Again");
}

TEST_F(RenameComputer, ASavedComputerIsRenamedOnlyWhileRemoteComputersAreAllowed) {
    build(false);
    EXPECT_FALSE(rig.receiver->renameComputer(saved.id, "Office PC"));
    const auto data = rig.defaults->data(RemoteHostProfiles::kDefaultsKey);
    ASSERT_TRUE(data);
    const auto state = RemoteHostProfiles::decode(*data);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->profiles.size(), 1u);
    EXPECT_EQ(state->profiles[0].name, "Old PC");
    // Nothing is selected, so no computer is the current connection.
    EXPECT_FALSE(rig.receiver->keepsConnectedComputer(lan.id));
}

}  // namespace
}  // namespace slate::test
