// The computers list through a receiver: rows, captions and their order,
// which computer is current and over which route, choosing, forgetting and
// giving up computers, and the saved computers. The LAN pairings and saved
// computers are seeded into the receiver's own secret store and settings
// before it is built; hosts connect over real sockets on 127.0.0.1.

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "pairing/RelayInvitation.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/RemoteHostProfiles.h"

namespace slate::test {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr std::string_view kPinService = "QuillMark.LANIPSigningPins.v1";

const std::string kSelectComputer = "请选择要连接的电脑";

// A saved computer's relay invitation.
struct Invitation {
    std::string code;
    std::string room;
    std::string publicKey;

    static Invitation make() {
        auto invitation = RelayInvitation::generate("relay.test", 4433);
        EXPECT_TRUE(invitation.has_value());
        return {invitation->encodedCode(), invitation->room(), invitationPublicKey(*invitation).value_or("")};
    }
};

std::string canonicalKey() {
    return encoding::base64(crypto::randomBytes(32));
}

std::vector<std::string> idsOf(const std::vector<RemoteHostProfile>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

class ComputersList : public ::testing::Test {
protected:
    void SetUp() override { SLATE_REQUIRE_ISOLATION(); }

    // A LAN pairing record; never used unless `lastUse` is given.
    LANPairedHost lanHost(const std::string& name, std::optional<std::int64_t> lastUse,
                          std::int64_t expires = 0) const {
        LANPairedHost host;
        host.id = uuid::randomLower();
        host.name = name;
        host.os = "macos";
        host.key = crypto::SecretBytes(crypto::randomBytes(32));
        host.token = lastUse ? "" : uuid::randomLower();
        host.invitationExpires = expires;
        host.lastSuccessfulUse = lastUse;
        return host;
    }

    // The record of a host the test plays.
    static LANPairedHost lanHost(const HostIdentity& identity) {
        LANPairedHost host;
        host.id = identity.host;
        host.name = identity.name;
        host.os = identity.os;
        host.key = identity.key;
        host.token = identity.token;
        host.invitationExpires = identity.expires;
        return host;
    }

    static RemoteHostProfile saved(std::string id, std::string name, double lastUsed,
                                   std::optional<std::string> publicKey) {
        RemoteHostProfile profile;
        profile.id = std::move(id);
        profile.name = std::move(name);
        profile.lastUsed = lastUsed;
        profile.publicKey = std::move(publicKey);
        if (profile.publicKey) profile.hostOS = "macos";
        return profile;
    }

    static void bind(LANPairedHost& host, const RemoteHostProfile& profile, std::optional<std::string> key = {}) {
        host.remoteID = profile.id;
        host.remotePublicKey = key ? *key : profile.publicKey.value_or(canonicalKey());
    }

    // Builds the receiver again over the seeded stores, with credentials.
    void rebuild(const std::vector<LANPairedHost>& hosts, const std::vector<RemoteHostProfile>& profiles,
                 bool remotePreview = true) {
        rig.receiver->shutdown();
        LANPairingStore::State pairings;
        pairings.hosts = hosts;
        ASSERT_TRUE(rig.secrets->save(LANPairingStore::kService, LANPairingStore::kAccount,
                                      *LANPairingStore::encode(pairings)));
        RemoteHostProfiles::State state;
        state.profiles = profiles;
        ASSERT_TRUE(rig.defaults->setData(RemoteHostProfiles::kDefaultsKey, RemoteHostProfiles::encode(state)));
        ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, remotePreview));
        rig.rebuild(credentials);
    }

    // A host the test plays whose pairing stands for saved computer "A",
    // that computer's code stored; the receiver is rebuilt over both but not
    // started.
    struct PairingOfSavedComputer {
        HostIdentity host;
        Invitation invitation;
    };
    PairingOfSavedComputer seedPairingOfSavedComputer() {
        PairingOfSavedComputer seeded{rig.newHost(), Invitation::make()};
        const auto a = saved(seeded.invitation.room, "A", 10, seeded.invitation.publicKey);
        auto record = lanHost(seeded.host);
        bind(record, a);
        storeCode(seeded.invitation);
        rebuild({record}, {a});
        return seeded;
    }

    void storeCode(const Invitation& invitation) {
        credentials->put(RemoteHostProfiles::account(invitation.room), invitation.code);
    }

    // Lets queued receiver and main-queue work (and what it queues) run.
    void drain() {
        for (int i = 0; i < 4; ++i) rig.settle();
    }

    // Starts the receiver, selects `host` and connects it as the host
    // program would; the link is up and confirmed by "welcome".
    std::unique_ptr<HostSocket> connect(const HostIdentity& host) {
        const std::size_t ready = rig.logs.count("receiver listener stage=ready");
        EXPECT_TRUE(rig.receiver->selectFreeLAN(host.host).has_value());
        EXPECT_TRUE(rig.logs.waitFor("receiver listener stage=ready", ready + 1));
        auto socket = std::make_unique<HostSocket>(rig.port);
        EXPECT_TRUE(handshake(*socket, host).proofVerified);
        EXPECT_TRUE(socket->readMessage("hello"));
        EXPECT_TRUE(rig.screen->waitForConnected(true));
        EXPECT_TRUE(socket->send({{"type", "welcome"}}));
        // The confirmed session is recorded as the pairing's last use.
        EXPECT_TRUE(eventually([&] {
            const auto stored = storedPairings();
            if (!stored) return false;
            return std::any_of(stored->hosts.begin(), stored->hosts.end(), [&](const LANPairedHost& h) {
                return h.id == host.host && h.lastSuccessfulUse.has_value();
            });
        }));
        return socket;
    }

    static bool linkAlive(HostSocket& socket) {
        if (!socket.send({{"type", "ping"}, {"t", 42}})) return false;
        const auto pong = socket.readMessage("pong");
        return pong && (*pong)["t"] == 42;
    }

    std::optional<LANPairingStore::State> storedPairings() const {
        const auto bytes = rig.storedPairings();
        if (!bytes) return std::nullopt;
        return LANPairingStore::decode(*bytes);
    }

    std::optional<RemoteHostProfiles::State> storedProfiles() const {
        const auto data = rig.defaults->data(RemoteHostProfiles::kDefaultsKey);
        if (!data) return std::nullopt;
        return RemoteHostProfiles::decode(*data);
    }

    // Makes deleting `host`'s signing pin fail as an I/O error would: the
    // item's file becomes a folder that cannot be unlinked.
    void makePinUndeletable(const std::string& host) {
        std::set<std::filesystem::path> before;
        for (const auto& entry : std::filesystem::directory_iterator(rig.secrets->folder())) before.insert(entry.path());
        ASSERT_TRUE(rig.secrets->save(kPinService, host, toBytes("pinned key")));
        std::optional<std::filesystem::path> item;
        for (const auto& entry : std::filesystem::directory_iterator(rig.secrets->folder())) {
            if (!before.contains(entry.path())) item = entry.path();
        }
        ASSERT_TRUE(item);
        std::filesystem::remove(*item);
        std::filesystem::create_directory(*item);
        std::ofstream(*item / "keep") << "x";
    }

    ReceiverRig rig;
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
};

// ---- rows and captions ----------------------------------------------------

TEST_F(ComputersList, RowsListEveryLANPairingThenTheSavedComputersNoPairingStandsFor) {
    const std::int64_t now = rig.clock->wallMs();
    const std::string pinA = canonicalKey();
    const std::string pinB = canonicalKey();
    const auto a = saved(std::string(64, 'a'), "A", 10, pinA);
    const auto b = saved(std::string(64, 'b'), "B", 30, pinB);
    const auto c = saved(std::string(64, 'c'), "C", 20, std::nullopt);

    auto fresh = lanHost("Fresh", std::nullopt, now + 300'000);
    auto used = lanHost("Used", now - (kWeek - 1));
    auto stale = lanHost("Stale", now - kWeek);
    auto future = lanHost("Future", now + 1);
    auto late = lanHost("Late", std::nullopt, now);
    auto early = lanHost("Early", std::nullopt, now + 300'001);
    bind(used, a);                    // same key: the pairing stands for A
    bind(stale, b, canonicalKey());   // another key: B stays listed
    bind(future, c, canonicalKey());  // C has no pin: C stays listed
    const std::vector<LANPairedHost> hosts = {fresh, used, stale, future, late, early};
    rebuild(hosts, {a, b, c});

    const std::vector<std::string> lanIDs = {fresh.id, used.id, stale.id, future.id, late.id, early.id};
    auto withSaved = lanIDs;
    withSaved.insert(withSaved.end(), {b.id, c.id});  // most recently used first; A is the "Used" row
    EXPECT_EQ(idsOf(rig.receiver->unifiedComputerProfiles()), withSaved);
    EXPECT_EQ(idsOf(rig.receiver->savedRemoteHosts()), (std::vector<std::string>{b.id, c.id, a.id}));
    EXPECT_TRUE(rig.receiver->isSavedRemoteHost(a.id));
    EXPECT_TRUE(rig.receiver->isFreeLANComputer(used.id));
    EXPECT_FALSE(rig.receiver->isFreeLANComputer(a.id));

    // A LAN row is a profile made on the fly.
    const auto rows = rig.receiver->freeLANProfiles();
    ASSERT_EQ(rows.size(), hosts.size());
    EXPECT_EQ(rows[1].name, "Used");
    EXPECT_FALSE(rows[1].autoConnect);
    EXPECT_DOUBLE_EQ(rows[1].lastUsed, static_cast<double>(now - (kWeek - 1)) / 1000.0);
    EXPECT_EQ(rows[1].hostOS, "macos");
    EXPECT_FALSE(rows[1].publicKey);
    EXPECT_FALSE(rows[1].userNamed);
    EXPECT_EQ(rows[0].lastUsed, 0);

    const struct {
        std::string id;
        std::string caption;
    } captions[] = {
        {fresh.id, "已扫码 · 请在5分钟内首次连接电脑"},
        {used.id, "已配对 · 同一局域网连接"},
        {stale.id, "配对已过期（7天未使用）· 请重新扫码"},
        {future.id, "配对已过期（7天未使用）· 请重新扫码"},
        {late.id, "首次连接邀请已过期 · 请重新扫码"},
        {early.id, "首次连接邀请已过期 · 请重新扫码"},
    };
    for (const auto& row : captions) {
        SCOPED_TRACE(row.caption);
        EXPECT_EQ(rig.receiver->freeLANStatus(row.id), row.caption);
        EXPECT_EQ(rig.receiver->computerReadiness(row.id), (ComputerReadiness{false, row.caption}));
        const bool live = row.caption.starts_with("已");
        EXPECT_EQ(rig.receiver->canSelectSavedComputer(row.id), live);
    }
    EXPECT_EQ(rig.receiver->freeLANStatus(uuid::randomLower()), "需要扫码");

    // Remote preparation applies to saved computers and to the pairing
    // that stands for one.
    EXPECT_TRUE(rig.receiver->canPrepareComputer(used.id));
    EXPECT_FALSE(rig.receiver->canPrepareComputer(fresh.id));
    EXPECT_TRUE(rig.receiver->canPrepareComputer(b.id));
    // Pinned, so reachable on the local network; C has neither pin nor code.
    EXPECT_TRUE(rig.receiver->canSelectSavedComputer(b.id));
    EXPECT_FALSE(rig.receiver->canSelectSavedComputer(c.id));
}

TEST_F(ComputersList, WithoutRemoteComputersTheListHoldsOnlyTheLANPairings) {
    const auto a = saved(std::string(64, 'a'), "A", 10, canonicalKey());
    auto paired = lanHost("Paired", rig.clock->wallMs());
    bind(paired, a);
    const auto other = lanHost("Other", std::nullopt, rig.clock->wallMs() + 60'000);
    rebuild({paired, other}, {a}, false);

    EXPECT_EQ(idsOf(rig.receiver->unifiedComputerProfiles()), (std::vector<std::string>{paired.id, other.id}));
    EXPECT_TRUE(rig.receiver->savedRemoteHosts().empty());
    EXPECT_FALSE(rig.receiver->isSavedRemoteHost(a.id));
    for (const auto& id : {paired.id, other.id, a.id}) EXPECT_FALSE(rig.receiver->canPrepareComputer(id));
    EXPECT_FALSE(rig.receiver->canSelectSavedComputer(a.id));
}

// A pairing that stands for a saved computer borrows that computer's
// readiness: ready with a stored code, and still choosable after its own
// seven days ran out.
TEST_F(ComputersList, AnExpiredPairingIsReachedThroughItsSavedComputerWhileTheCodeIsStored) {
    const Invitation invitation = Invitation::make();
    const auto a = saved(invitation.room, "A", 10, invitation.publicKey);
    auto expired = lanHost("Expired", rig.clock->wallMs() - 8 * kDay);
    bind(expired, a);
    storeCode(invitation);
    rebuild({expired}, {a});
    rig.start();
    drain();

    EXPECT_TRUE(rig.receiver->canSelectSavedComputer(expired.id));
    EXPECT_EQ(rig.receiver->computerReadiness(expired.id),
              (ComputerReadiness{true, std::string("自动连接 · 跨网可用")}));
    EXPECT_EQ(rig.receiver->remoteReadiness(a.id), (ComputerReadiness{true, std::nullopt}));

    credentials->erase(RemoteHostProfiles::account(invitation.room));
    EXPECT_FALSE(rig.receiver->canSelectSavedComputer(expired.id));
    // Preparing the pairing prepares its computer; away from it the caption
    // says to prepare it at home first.
    rig.receiver->prepareComputer(expired.id);
    drain();
    EXPECT_EQ(rig.receiver->computerReadiness(expired.id),
              (ComputerReadiness{false, std::string("首次准备需先在家中连接这台电脑；完成后外出直接选择即可。")}));
}

// ---- choosing and giving up ------------------------------------------------

TEST_F(ComputersList, TheConnectedLANComputerIsCurrentAndItsRouteIsShown) {
    const HostIdentity host = rig.newHost();
    const auto a = saved(std::string(64, 'a'), "A", 10, canonicalKey());
    auto record = lanHost(host);
    bind(record, a);
    rebuild({record}, {a});
    rig.start();
    EXPECT_EQ(rig.receiver->computerConnectionState(), ComputerConnectionState{});
    EXPECT_FALSE(rig.receiver->freeLANConnectionConfirmed());

    auto link = connect(host);
    // The pairing and the saved computer it stands for share the route; a
    // loopback peer is a cable link.
    ASSERT_TRUE(eventually([&] { return rig.receiver->actualConnectionRoute(host.host).has_value(); }));
    EXPECT_EQ(rig.receiver->actualConnectionRoute(host.host), "USB");
    EXPECT_EQ(rig.receiver->actualConnectionRoute(a.id), "USB");
    EXPECT_EQ(rig.receiver->currentAuthenticatedRoute(), "USB");
    EXPECT_TRUE(rig.receiver->freeLANConnectionConfirmed());
    EXPECT_EQ(rig.receiver->computerConnectionState(), (ComputerConnectionState{host.host, true}));
    EXPECT_EQ(rig.receiver->selectedComputerID(), host.host);

    // Choosing it again keeps the healthy link.
    ASSERT_TRUE(rig.receiver->selectFreeLAN(host.host).has_value());
    EXPECT_TRUE(linkAlive(*link));

    // An unknown computer is refused and nothing changes.
    const auto refused = rig.receiver->selectFreeLAN(uuid::randomLower());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ComputerSelectionError(LANPairingError::invalid));
    EXPECT_EQ(rig.receiver->selectedComputerID(), host.host);
    EXPECT_TRUE(linkAlive(*link));
    EXPECT_EQ(rig.receiver->currentAuthenticatedRoute(), "USB");

    // Giving up the selection ends the link and the listener.
    const std::size_t asked = rig.screen->statusCount(kSelectComputer);
    rig.receiver->useLocalConnection();
    EXPECT_TRUE(link->closedByPeer());
    ASSERT_TRUE(rig.screen->waitForStatus(kSelectComputer, asked + 1));
    drain();
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
    EXPECT_EQ(rig.receiver->computerConnectionState(), ComputerConnectionState{});
    EXPECT_EQ(rig.receiver->currentAuthenticatedRoute(), std::nullopt);
    EXPECT_FALSE(rig.receiver->freeLANConnectionConfirmed());
    EXPECT_FALSE(HostSocket(rig.port).connected());
    EXPECT_EQ(rig.defaults->boolean(VideoReceiver::kRemoteEnabledKey), false);
}

TEST_F(ComputersList, OnlyTheLastOfTwoQuickGiveUpsActs) {
    const HostIdentity host = rig.newHost();
    rebuild({lanHost(host)}, {});
    rig.start();
    auto link = connect(host);
    drain();
    const std::size_t asked = rig.screen->statusCount(kSelectComputer);
    // Both give-ups are made while the receiver queue is held, so the first
    // one's teardown finds the second revision.
    std::promise<void> gate;
    rig.receiver->queue().async([opened = gate.get_future().share()] { opened.wait(); });
    rig.receiver->useLocalConnection();
    rig.receiver->useLocalConnection();
    gate.set_value();
    EXPECT_TRUE(link->closedByPeer());
    drain();
    EXPECT_EQ(rig.screen->statusCount(kSelectComputer), asked + 1);
}

// ---- forgetting --------------------------------------------------------------

TEST_F(ComputersList, ForgettingTheConnectedLANComputerDisconnectsIt) {
    const HostIdentity host = rig.newHost();
    const auto other = lanHost("Other", std::nullopt, rig.clock->wallMs() + 60'000);
    rebuild({lanHost(host), other}, {});
    rig.start();
    auto link = connect(host);
    const std::size_t asked = rig.screen->statusCount(kSelectComputer);

    ASSERT_TRUE(rig.receiver->removeFreeLAN(host.host).has_value());
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
    EXPECT_EQ(idsOf(rig.receiver->unifiedComputerProfiles()), std::vector<std::string>{other.id});
    const auto stored = storedPairings();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->hosts.size(), 1u);
    EXPECT_EQ(stored->hosts[0].id, other.id);
    EXPECT_EQ(stored->selected, std::nullopt);
    EXPECT_TRUE(rig.screen->waitForStatus(kSelectComputer, asked + 1));
}

// The pin of a forgotten host cannot be deleted: the pairing is still
// forgotten and its link still ends, and the failure is reported after.
TEST_F(ComputersList, AFailedPinDeletionIsReportedAfterTheComputerWasForgotten) {
    const HostIdentity host = rig.newHost();
    rebuild({lanHost(host)}, {});
    makePinUndeletable(host.host);
    rig.start();
    auto link = connect(host);

    const auto result = rig.receiver->removeFreeLAN(host.host);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ComputerSelectionError(LANPairingError::storage));
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_TRUE(rig.receiver->unifiedComputerProfiles().empty());
    EXPECT_TRUE(storedPairings()->hosts.empty());
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
}

TEST_F(ComputersList, AMalformedIdentifierIsRefusedBeforeAnythingChanges) {
    const HostIdentity host = rig.newHost();
    rebuild({lanHost(host)}, {});
    rig.start();
    auto link = connect(host);
    const auto before = rig.storedPairings();

    for (const std::string& id : {std::string(), std::string("not-a-uuid"), uuid::upper(host.host),
                                  host.host + " ", std::string(64, 'a')}) {
        SCOPED_TRACE(id);
        const auto result = rig.receiver->removeFreeLAN(id);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ComputerSelectionError(LANPairingError::invalid));
    }
    EXPECT_EQ(rig.storedPairings(), before);
    EXPECT_EQ(rig.receiver->selectedComputerID(), host.host);
    EXPECT_TRUE(linkAlive(*link));
}

// Forgetting a pairing that stands for a saved computer forgets that
// computer too, which needs remote computers enabled: without them nothing
// changes.
TEST_F(ComputersList, ForgettingAPairingForgetsTheSavedComputerItStandsFor) {
    const Invitation invitation = Invitation::make();
    const auto a = saved(invitation.room, "A", 10, invitation.publicKey);
    auto paired = lanHost("Paired", rig.clock->wallMs());
    bind(paired, a);
    storeCode(invitation);

    rebuild({paired}, {a}, false);
    const auto before = rig.storedPairings();
    const auto refused = rig.receiver->removeFreeLAN(paired.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ComputerSelectionError(RemoteHostProfileError::denied));
    EXPECT_EQ(rig.storedPairings(), before);
    EXPECT_EQ(storedProfiles()->profiles.size(), 1u);

    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
    ASSERT_TRUE(rig.receiver->removeFreeLAN(paired.id).has_value());
    EXPECT_TRUE(storedPairings()->hosts.empty());
    EXPECT_TRUE(storedProfiles()->profiles.empty());
    EXPECT_EQ(credentials->get(RemoteHostProfiles::account(invitation.room)), std::nullopt);
    EXPECT_TRUE(rig.receiver->unifiedComputerProfiles().empty());
}

// ---- saved computers -------------------------------------------------------

TEST_F(ComputersList, SavedComputersAreSavedSelectedAndForgotten) {
    const Invitation invitation = Invitation::make();
    rebuild({}, {}, false);
    rig.start();
    const ComputerSelectionError denied(RemoteHostProfileError::denied);
    EXPECT_EQ(rig.receiver->saveRemotePairing(invitation.code).error(), denied);
    EXPECT_EQ(rig.receiver->connectRemote(invitation.code).error(), denied);
    EXPECT_EQ(rig.receiver->connectRemoteHost(invitation.room).error(), denied);
    EXPECT_FALSE(storedProfiles().has_value() && !storedProfiles()->profiles.empty());

    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
    EXPECT_EQ(rig.receiver->saveRemotePairing("LF1.broken").error(),
              ComputerSelectionError(RelayError::invalidInvitation));
    // Saving twice keeps one computer and selects nothing.
    ASSERT_TRUE(rig.receiver->saveRemotePairing(invitation.code).has_value());
    ASSERT_TRUE(rig.receiver->saveRemotePairing(invitation.code).has_value());
    const auto rows = rig.receiver->unifiedComputerProfiles();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, invitation.room);
    EXPECT_EQ(rows[0].name, "电脑 1");
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
    drain();
    EXPECT_EQ(rig.receiver->computerReadiness(invitation.room), (ComputerReadiness{true, std::nullopt}));

    EXPECT_EQ(rig.receiver->connectRemoteHost(std::string(64, 'f')).error(),
              ComputerSelectionError(RemoteHostProfileError::notFound));
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);

    ASSERT_TRUE(rig.receiver->connectRemoteHost(invitation.room).has_value());
    drain();
    EXPECT_EQ(rig.receiver->selectedComputerID(), invitation.room);
    EXPECT_EQ(storedProfiles()->selectedID, invitation.room);
    EXPECT_TRUE(storedProfiles()->canResumeManagedConnection);
    EXPECT_EQ(rig.defaults->boolean(VideoReceiver::kRemoteEnabledKey), true);
    // The room key stays under the computer's own account only.
    EXPECT_EQ(credentials->get(std::string(RemoteHostProfiles::kLegacyAccount)), std::nullopt);
    EXPECT_EQ(rig.receiver->computerConnectionState(), (ComputerConnectionState{invitation.room, false}));

    // Forgetting the selected computer gives up the selection.
    ASSERT_TRUE(rig.receiver->removeRemoteHost(invitation.room).has_value());
    drain();
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
    EXPECT_TRUE(rig.receiver->unifiedComputerProfiles().empty());
    EXPECT_EQ(credentials->get(RemoteHostProfiles::account(invitation.room)), std::nullopt);
    EXPECT_EQ(rig.defaults->boolean(VideoReceiver::kRemoteEnabledKey), false);
    EXPECT_EQ(rig.receiver->computerConnectionState(), ComputerConnectionState{});
    EXPECT_EQ(rig.receiver->removeRemoteHost(invitation.room).error(),
              ComputerSelectionError(RemoteHostProfileError::notFound));
}

// A saved computer that a LAN pairing stands for is reached on the local
// network through that pairing: choosing the pairing with a stored code
// selects the computer, and the host is admitted as before.
TEST_F(ComputersList, ChoosingAPairingWithAStoredCodeSelectsItsSavedComputer) {
    const auto [host, invitation] = seedPairingOfSavedComputer();
    rig.start();

    auto link = connect(host);
    EXPECT_EQ(rig.receiver->selectedComputerID(), host.host);
    EXPECT_EQ(storedProfiles()->selectedID, invitation.room);
    EXPECT_EQ(storedPairings()->selected, host.host);
    EXPECT_TRUE(linkAlive(*link));
    drain();
    EXPECT_EQ(rig.receiver->computerConnectionState(), (ComputerConnectionState{host.host, false}));

    // Forgetting the saved computer returns to no selection and ends the link.
    ASSERT_TRUE(rig.receiver->removeRemoteHost(invitation.room).has_value());
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
    EXPECT_EQ(idsOf(rig.receiver->unifiedComputerProfiles()), std::vector<std::string>{host.host});
}

// Forgetting a saved computer whose pairing's pin cannot be deleted: the
// computer is still forgotten, the selection given up and the link ended;
// the failure is reported after. An identifier of no saved computer
// changes nothing.
TEST_F(ComputersList, ForgettingASavedComputerEndsItsLinkEvenWhenAPinStays) {
    const auto [host, invitation] = seedPairingOfSavedComputer();
    makePinUndeletable(host.host);
    rig.start();
    auto link = connect(host);
    const auto profilesBefore = storedProfiles();

    for (const std::string& id : {std::string(64, 'f'), std::string("../secrets"), host.host, std::string()}) {
        SCOPED_TRACE(id);
        const auto refused = rig.receiver->removeRemoteHost(id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ComputerSelectionError(RemoteHostProfileError::notFound));
    }
    EXPECT_EQ(storedProfiles(), profilesBefore);
    EXPECT_TRUE(linkAlive(*link));

    const auto result = rig.receiver->removeRemoteHost(invitation.room);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ComputerSelectionError(LANPairingError::storage));
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_EQ(rig.receiver->selectedComputerID(), std::nullopt);
    EXPECT_TRUE(storedProfiles()->profiles.empty());
    EXPECT_EQ(storedProfiles()->selectedID, std::nullopt);
    EXPECT_EQ(credentials->get(RemoteHostProfiles::account(invitation.room)), std::nullopt);
    // The LAN pairing itself stays, no longer standing for anything.
    EXPECT_EQ(idsOf(rig.receiver->unifiedComputerProfiles()), std::vector<std::string>{host.host});
}

}  // namespace
}  // namespace slate::test
