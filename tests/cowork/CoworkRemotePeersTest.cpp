// The remote side of a two-computer session over recording host sessions,
// on a manual queue with a virtual clock: the host's identity check, the
// framing of the host link, the key-frame test, route labels, forwarding of
// the shown host, replay, heartbeats, deadlines and adoption.

#include <gtest/gtest.h>

#include "cowork/CoworkRemotePeers.h"
#include "platform/SecretStore.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingCoworkAccess.h"
#include "support/TempDir.h"

namespace slate::test {
namespace {

// The wire framing the peer set cuts: a 4-byte big-endian length, then the payload. For example, a
// 3-byte payload becomes 00 00 00 03 followed by those bytes.
Bytes frameOf(const Bytes& payload) {
    Bytes out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
Bytes frameOf(const nlohmann::json& object) {
    return frameOf(bytesOf(object.dump()));
}

// Both are a 4-byte start code plus a NAL header. 0x65 has low five bits 5, an IDR slice, so it
// counts as a key frame. 0x41 has low five bits 1, so it is a delta.
const Bytes kKeyFrame = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kDeltaFrame = {0, 0, 0, 1, 0x41, 0x9a};

// A host session that records what the peer set does with it.
class RecordingClient final : public CoworkRemoteClient {
public:
    explicit RecordingClient(ManualQueue& queue) : queue_(queue) {}
    void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    // Every payload is recorded in sent. The completion fires at once with no error, unless
    // holdSends keeps it for completeHeld.
    void sendPlainData(Bytes data, SendCompletion completion) override {
        sent.push_back(std::move(data));
        if (holdSends) {
            held.push_back(std::move(completion));
        } else if (completion) {
            completion(std::nullopt);
        }
    }
    // Completes the held sends, as the path does once it wrote them.
    void completeHeld() {
        // The list is moved out before the calls, so a completion that sends again pushes onto a
        // fresh held list rather than the one being walked. clear() is there because a moved-from
        // vector's contents are unspecified.
        auto taken = std::move(held);
        held.clear();
        for (auto& completion : taken) {
            if (completion) completion(std::nullopt);
        }
    }
    std::string selectedRoute() const override { return route; }
    bool longStartDeadline() const override { return false; }
    // Defaults to this client's own address, so each recording client has a distinct session.
    const void* session() const override { return sessionObject; }

    // The host's side, each through a copy of the callback (a callback may
    // replace the set while it runs).
    void ready() {
        // Running through the manual queue and draining means each host event is fully handled
        // before the test's next line.
        onQueue([this] {
            if (auto call = callbacks_.onReady) call();
        });
    }
    void pathChanged(std::string newRoute) {
        route = std::move(newRoute);
        onQueue([this] {
            if (auto call = callbacks_.onPath) call();
        });
    }
    void data(Bytes bytes) {
        // Capturing bytes by reference is sound only because onQueue drains the queue before
        // data() returns.
        onQueue([&] {
            if (auto call = callbacks_.onData) call(std::move(bytes));
        });
    }
    // The peer set clears a session's callbacks when it lets go of it; tests check that through
    // onData.
    bool hasCallbacks() const { return callbacks_.onData != nullptr; }

    // The control messages sent, by type.
    std::vector<nlohmann::json> control(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (const auto& frame : sent) {
            // The first four bytes are the length prefix. Video frames fail to parse without
            // throwing and yield a discarded value, which is not an object, so only JSON control
            // messages with the requested type are returned.
            const auto message = nlohmann::json::parse(frame.begin() + 4, frame.end(), nullptr, false);
            if (message.is_object() && message.value("type", "") == type) out.push_back(message);
        }
        return out;
    }

    int starts = 0;
    int stops = 0;
    bool holdSends = false;
    std::vector<SendCompletion> held;
    std::string route = "relay";
    std::vector<Bytes> sent;
    const void* sessionObject = this;

private:
    void onQueue(std::function<void()> work) {
        queue_.async(std::move(work));
        queue_.drain();
    }
    ManualQueue& queue_;
    Callbacks callbacks_;
};

// The peer set's operations, each run on its queue as the receiver does.
class OnQueue {
public:
    // Holding a reference to the fixture's pointer lets this be built before SetUp assigns peers,
    // and still reach the created set.
    OnQueue(ManualQueue& queue, std::shared_ptr<CoworkRemotePeers>& peers) : queue_(queue), peers_(peers) {}
    void setCallbacks(CoworkRemotePeers::Callbacks callbacks) {
        // Capturing by reference is fine here because run drains the queue before returning.
        run([&] { peers_->setCallbacks(std::move(callbacks)); });
    }
    void start(const CoworkRemotePeers::Credential& credential) {
        run([&] { peers_->start(credential); });
    }
    void adopt(std::shared_ptr<CoworkRemoteClient> client, const CoworkRemotePeers::Credential& credential,
               Bytes buffer, std::map<std::string, Bytes> capabilities) {
        run([&] {
            peers_->adopt(std::move(client), credential, std::move(buffer), std::move(capabilities));
        });
    }
    void receiveMedia(std::optional<std::string> id, std::uint64_t epoch) {
        run([&] { peers_->receiveMedia(id, epoch); });
    }
    void sendControl(const nlohmann::json& object, const std::string& id) {
        run([&] { peers_->sendControl(object, id); });
    }
    void sendFrame(Bytes frame, const std::string& id, CoworkRemoteClient::SendCompletion completion) {
        run([&] { peers_->sendFrame(std::move(frame), id, std::move(completion)); });
    }
    void stop() {
        run([&] { peers_->stop(); });
    }
    // Read directly, not through the queue.
    std::set<std::string> registeredHosts() const { return peers_->registeredHosts(); }

private:
    void run(std::function<void()> work) {
        queue_.async(std::move(work));
        queue_.drain();
    }
    ManualQueue& queue_;
    std::shared_ptr<CoworkRemotePeers>& peers_;
};

class CoworkRemotePeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh invitation per test. Its room and derived public key are what the host's
        // identity message must repeat.
        invitation = *RelayInvitation::generate("relay.test", 4433);
        publicKey = *invitationPublicKey(*invitation);
        credential = CoworkRemotePeers::Credential{"host-a", *invitation, publicKey};
        // The JSON becomes the body of the hello each started peer sends. The factory records
        // every client it makes, so clients.back() is always the newest session.
        peers = CoworkRemotePeers::create(
            queue, nlohmann::json{{"device", "iPad"}, {"id", "install"}},
            [this](const RelayInvitation&) {
                auto client = std::make_shared<RecordingClient>(queue);
                clients.push_back(client);
                return client;
            },
            std::make_shared<LANPairingCoworkAccess>(std::make_shared<SecretStore>(dir / "secrets")), clock);
        // Packets collect forwarded media. States collect route reports, where a missing label
        // means the host was removed. The third callback answers whether a credential is still
        // current, so tests can revoke it by clearing credentialCurrent.
        set.setCallbacks({
            [this](const std::string& id, std::uint64_t epoch, const Bytes& payload) {
                packets.push_back({id, epoch, payload});
            },
            [this](const std::string& id, std::optional<std::string> label) {
                states.emplace_back(id, label);
            },
            [this](const CoworkRemotePeers::Credential&) { return credentialCurrent; },
        });
    }

    // The identity message that matches the invitation: the invitation's room as hostID, its key
    // as hostPublicKey, and remotePreview true. The next test removes or alters each field in
    // turn.
    nlohmann::json featureAccess() const {
        return {{"type", "featureAccess"},    {"remotePreview", true}, {"hostID", invitation->room()},
                {"hostPublicKey", publicKey}, {"hostName", "Studio"},  {"hostOS", "macos"}};
    }
    // A started peer whose client is ready; optionally confirmed and
    // showing its picture.
    RecordingClient& startPeer(bool confirm, bool picture) {
        set.start(*credential);
        auto& client = *clients.back();
        client.ready();
        if (confirm) client.data(frameOf(featureAccess()));
        if (picture) client.data(frameOf(kKeyFrame));
        return client;
    }
    // Read straight from the peer set, not through the queue.
    bool registered() const { return set.registeredHosts().contains("host-a"); }

    struct Packet {
        std::string id;
        std::uint64_t epoch;
        Bytes payload;
    };

    TempDir dir;
    // The queue runs on this virtual clock, so clock->advance followed by queue.drain fires any
    // deadline that has come due.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    ManualQueue queue{"videoreceiver.queue", clock};
    std::optional<RelayInvitation> invitation;
    std::string publicKey;
    std::optional<CoworkRemotePeers::Credential> credential;
    std::vector<std::shared_ptr<RecordingClient>> clients;
    std::shared_ptr<CoworkRemotePeers> peers;
    OnQueue set{queue, peers};
    std::vector<Packet> packets;
    std::vector<std::pair<std::string, std::optional<std::string>>> states;
    // Returned by the credential-current callback; setting it false revokes host-a's credential.
    bool credentialCurrent = true;
};

TEST_F(CoworkRemotePeersTest, AStartedPeerSaysHelloConfirmsItsHostAndAsksForOneKeyFrame) {
    auto& client = startPeer(false, false);
    EXPECT_EQ(client.starts, 1);
    const auto hello = client.control("hello");
    ASSERT_EQ(hello.size(), 1u);
    // The hello is the object passed to create plus its type field.
    EXPECT_EQ(hello[0], (nlohmann::json{{"type", "hello"}, {"device", "iPad"}, {"id", "install"}}));
    // A second start for the same host does nothing.
    set.start(*credential);
    EXPECT_EQ(clients.size(), 1u);

    client.data(frameOf(featureAccess()));
    // Exactly one key-frame request, made when the host is first confirmed; a repeated identity
    // message asks for none.
    EXPECT_EQ(client.control("kf").size(), 1u);
    client.data(frameOf(featureAccess()));
    EXPECT_EQ(client.control("kf").size(), 1u);
    EXPECT_TRUE(registered());
    EXPECT_TRUE(states.empty());  // no route before the first key frame
}

// The host's identity message, one case per rule.
TEST_F(CoworkRemotePeersTest, TheHostsIdentityMessageDecidesWhetherThePeerStays) {
    struct Case {
        const char* name;
        std::function<std::string(nlohmann::json)> message;
        bool stays;
    };
    // Every case except "valid" must remove the peer. "repeated key" appends a second
    // remotePreview:true to otherwise valid text, so the duplicate key alone causes the rejection.
    const std::vector<Case> cases = {
        {"valid", [](nlohmann::json m) { return m.dump(); }, true},
        {"preview false",
         [](nlohmann::json m) {
             m["remotePreview"] = false;
             return m.dump();
         },
         false},
        {"preview a number",
         [](nlohmann::json m) {
             m["remotePreview"] = 1;
             return m.dump();
         },
         false},
        {"preview missing",
         [](nlohmann::json m) {
             m.erase("remotePreview");
             return m.dump();
         },
         false},
        {"host id missing",
         [](nlohmann::json m) {
             m.erase("hostID");
             return m.dump();
         },
         false},
        {"host id of another room",
         [](nlohmann::json m) {
             // 64 characters that are not the invitation's room.
             m["hostID"] = std::string(64, 'a');
             return m.dump();
         },
         false},
        {"host id a number",
         [](nlohmann::json m) {
             m["hostID"] = 7;
             return m.dump();
         },
         false},
        {"another host key",
         [](nlohmann::json m) {
             // A key string other than the one derived from the invitation.
             m["hostPublicKey"] = std::string(43, 'A') + "=";
             return m.dump();
         },
         false},
        {"host key missing",
         [](nlohmann::json m) {
             m.erase("hostPublicKey");
             return m.dump();
         },
         false},
        {"longer than 4096 bytes",
         [](nlohmann::json m) {
             // The padding pushes the dumped message past 4096 bytes.
             m["pad"] = std::string(4100, 'x');
             return m.dump();
         },
         false},
        {"repeated key",
         [](nlohmann::json m) {
             const std::string text = m.dump();
             return text.substr(0, text.size() - 1) + R"(,"remotePreview":true})";
         },
         false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Only the test's own references are dropped here. stop() then ends whatever host the
        // previous case left and reports it, and that report is cleared again so each case sees
        // only its own states.
        clients.clear();
        states.clear();
        set.stop();
        states.clear();
        auto& client = startPeer(false, false);
        client.data(frameOf(bytesOf(test.message(featureAccess()))));
        EXPECT_EQ(registered(), test.stays);
        EXPECT_EQ(client.control("kf").size(), test.stays ? 1u : 0u);
        if (!test.stays) {
            EXPECT_EQ(client.stops, 1);
            ASSERT_EQ(states.size(), 1u);
            // A rejected host is stopped once and reported once, with no label.
            EXPECT_EQ(states[0], std::make_pair(std::string("host-a"), std::optional<std::string>()));
        }
    }
    // A confirmed host that later sends an invalid one is removed too.
    auto& client = *clients.back();
    auto bad = featureAccess();
    bad["hostPublicKey"] = "changed";
    client.data(frameOf(bad));
    EXPECT_FALSE(registered());
}

TEST_F(CoworkRemotePeersTest, TheKeyFrameTestWantsAnIDRSliceAfterAFourByteStartCode) {
    // The test needs 00 00 00 01 followed by a byte whose low five bits are 5, and a later start
    // code also counts (the last case skips an SPS with 0x67). A payload beginning with "LAV1" or
    // "CAM1" is not a key frame even with an IDR inside.
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{0, 0, 0, 1}, false},
        {{0, 0, 0, 1, 0x65}, true},
        {{0, 0, 0, 1, 0x25}, true},   // low five bits 5
        {{0, 0, 1, 0x65}, false},     // a 3-byte start code does not count
        {{0, 0, 0, 1, 0x41}, false},  // not an IDR slice
        {{'L', 'A', 'V', '1', 0, 0, 0, 1, 0x65}, false},
        {{'C', 'A', 'M', '1', 0, 0, 0, 1, 0x65}, false},
        {{9, 9, 0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65}, true},
    };
    for (const auto& [payload, sync] : cases) {
        EXPECT_EQ(CoworkRemotePeers::isSyncFrame(payload), sync) << ::testing::PrintToString(payload);
    }
}

TEST_F(CoworkRemotePeersTest, FramesAreCutAcrossAndWithinDataCallbacks) {
    auto& client = startPeer(true, true);
    set.receiveMedia("host-a", 4);
    // One frame split over three callbacks, then two frames in one.
    const Bytes one = frameOf(Bytes{0, 0, 0, 1, 0x41, 1});
    // The frame is 10 bytes. The first 7 bytes carry the whole header and 3 of the 6 payload
    // bytes, so nothing is delivered until the last 3 bytes arrive.
    client.data(Bytes(one.begin(), one.begin() + 2));
    client.data(Bytes(one.begin() + 2, one.begin() + 7));
    EXPECT_TRUE(packets.empty());
    client.data(Bytes(one.begin() + 7, one.end()));
    ASSERT_EQ(packets.size(), 1u);
    Bytes two = frameOf(Bytes{0, 0, 0, 1, 0x41, 2});
    const Bytes three = frameOf(Bytes{0, 0, 0, 1, 0x41, 3});
    two.insert(two.end(), three.begin(), three.end());
    client.data(two);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1].payload.back(), 2);
    EXPECT_EQ(packets[2].payload.back(), 3);
    // Packets carry the epoch given to receiveMedia for the shown host.
    EXPECT_EQ(packets[2].epoch, 4u);

    // A length of 0 ends the host.
    client.data(Bytes{0, 0, 0, 0});
    EXPECT_FALSE(registered());
    EXPECT_EQ(client.stops, 1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), std::make_pair(std::string("host-a"), std::optional<std::string>()));
}

TEST_F(CoworkRemotePeersTest, AFrameLongerThanSixteenMebibytesEndsTheHost) {
    auto& client = startPeer(true, true);
    // 0x01000001 is 16 MiB plus one byte. The header alone ends the host, before any payload
    // arrives.
    client.data(Bytes{0x01, 0x00, 0x00, 0x01});  // 16,777,217
    EXPECT_FALSE(registered());
    EXPECT_EQ(client.stops, 1);
}

TEST_F(CoworkRemotePeersTest, NothingOfAHostIsDeliveredBeforeItsFirstKeyFrameOrWhileItIsNotShown) {
    auto& client = startPeer(false, false);
    set.receiveMedia("host-a", 1);
    // A replay type before confirmation is kept, not forwarded.
    const nlohmann::json sideTools = {{"type", "sideTools"}, {"v", 1}};
    // sideTools arrives before confirmation and is kept for replay. The cursor and delta after
    // confirmation are dropped because no key frame has come yet.
    client.data(frameOf(sideTools));
    client.data(frameOf(featureAccess()));
    client.data(frameOf(nlohmann::json{{"type", "cursor"}, {"x", 1}}));
    client.data(frameOf(kDeltaFrame));
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(states.empty());

    // The first key frame: the route is published and the picture passes.
    client.data(frameOf(kKeyFrame));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], std::make_pair(std::string("host-a"), std::optional<std::string>("中继")));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, kKeyFrame);
    client.data(frameOf(nlohmann::json{{"type", "cursor"}, {"x", 2}}));
    client.data(frameOf(nlohmann::json{{"type", "pong"}, {"t", 1}}));  // not passed on
    ASSERT_EQ(packets.size(), 2u);

    // Another host is shown: nothing of this one passes.
    set.receiveMedia("host-b", 2);
    client.data(frameOf(kDeltaFrame));
    EXPECT_EQ(packets.size(), 2u);
    // Shown again: its kept state comes first, under the new epoch.
    set.receiveMedia("host-a", 3);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].payload, bytesOf(sideTools.dump()));
    EXPECT_EQ(packets[2].epoch, 3u);

    // A large JSON payload is not read, but passes like any other payload.
    const Bytes large = bytesOf(R"({"type":"ping","pad":")" + std::string(32768, 'x') + "\"}");
    client.data(frameOf(large));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(client.control("pong").empty());

    // The host moves to the direct path: "P2P直连", once.
    client.pathChanged("direct udp");
    client.pathChanged("direct udp");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].second, std::optional<std::string>("P2P直连"));
}

TEST_F(CoworkRemotePeersTest, PingsOfAConfirmedHostAreAnswered) {
    auto& client = startPeer(false, false);
    // A ping before confirmation gets no pong.
    client.data(frameOf(nlohmann::json{{"type", "ping"}, {"t", 7}}));
    EXPECT_TRUE(client.control("pong").empty());
    client.data(frameOf(featureAccess()));
    client.data(frameOf(nlohmann::json{{"type", "ping"}, {"t", 42}}));
    client.data(frameOf(nlohmann::json{{"type", "ping"}}));
    const auto pongs = client.control("pong");
    ASSERT_EQ(pongs.size(), 2u);
    // The pong echoes t, and uses 0 when the ping had none. mt is a floating-point value added by
    // the peer set.
    EXPECT_EQ(pongs[0]["t"], 42);
    EXPECT_EQ(pongs[1]["t"], 0);
    EXPECT_TRUE(pongs[0]["mt"].is_number_float());
}

TEST_F(CoworkRemotePeersTest, AHostWithoutAPictureInTwentySecondsOrSilentForFourteenIsRemoved) {
    // A confirmed host that talks but shows no key frame.
    auto& client = startPeer(true, false);
    // 18 seconds of pongs, then 1 more at 19 seconds: the host is still kept. At 20.5 seconds it
    // is gone, so talk alone does not satisfy the picture deadline.
    for (int i = 0; i < 6; ++i) {
        clock->advance(3);
        queue.drain();
        client.data(frameOf(nlohmann::json{{"type", "pong"}, {"t", i}}));
    }
    clock->advance(1);
    queue.drain();
    EXPECT_TRUE(registered());
    clock->advance(1.5);
    queue.drain();
    EXPECT_FALSE(registered());
    EXPECT_EQ(client.stops, 1);

    // A host with a picture is kept alive by its frames and pinged every
    // three seconds; silence ends it.
    auto& second = startPeer(true, true);
    for (int i = 0; i < 8; ++i) {
        clock->advance(3);
        queue.drain();
        second.data(frameOf(nlohmann::json{{"type", "pong"}, {"t", i}}));
    }
    EXPECT_TRUE(registered());
    // 24 seconds at a 3-second ping interval gives at least 8 pings.
    EXPECT_GE(second.control("ping").size(), 8u);
    // 18 silent seconds remove the host that 24 seconds of traffic kept alive.
    for (int i = 0; i < 6; ++i) {
        clock->advance(3);
        queue.drain();
    }
    EXPECT_FALSE(registered());
}

TEST_F(CoworkRemotePeersTest, AnAdoptedSessionDeliversItsBufferedFramesAndKeptState) {
    auto adopted = std::make_shared<RecordingClient>(queue);
    adopted->route = "direct udp";
    Bytes buffered = frameOf(kDeltaFrame);
    const Bytes half = frameOf(Bytes{0, 0, 0, 1, 0x41, 9});
    // The buffer holds one whole delta frame plus the first 5 bytes of another, whose rest comes
    // later through the session's own data callback.
    buffered.insert(buffered.end(), half.begin(), half.begin() + 5);
    const Bytes sideTools = bytesOf(R"({"type":"sideTools"})");
    set.receiveMedia("host-a", 5);
    // An adopted session is not started and sends no hello. Its route ("direct udp") is reported
    // at once, and its buffered whole frame is delivered under the shown epoch 5.
    set.adopt(adopted, *credential, buffered,
              {{"sideTools", sideTools}, {"welcome", bytesOf(R"({"type":"welcome"})")}});
    EXPECT_EQ(adopted->starts, 0);
    EXPECT_TRUE(adopted->control("hello").empty());
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].second, std::optional<std::string>("P2P直连"));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, kDeltaFrame);
    adopted->data(Bytes(half.begin() + 5, half.end()));
    ASSERT_EQ(packets.size(), 2u);
    // Only the replay types are kept.
    set.receiveMedia("host-a", 6);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].payload, sideTools);

    // The same session again does nothing; another one replaces it without
    // a report.
    set.adopt(adopted, *credential, {}, {});
    EXPECT_EQ(adopted->stops, 0);
    auto replacement = std::make_shared<RecordingClient>(queue);
    set.adopt(replacement, *credential, {}, {});
    EXPECT_EQ(adopted->stops, 1);
    EXPECT_FALSE(adopted->hasCallbacks());
    EXPECT_EQ(states.size(), 2u);  // the replacement's route only
    // A buffer longer than one largest frame, or a credential no longer
    // current, stops the session at once.
    auto overlong = std::make_shared<RecordingClient>(queue);
    // A buffer one byte over kBufferLimit is refused and that session stopped. A revoked
    // credential is refused the same way. Neither adds host-b.
    set.adopt(overlong, CoworkRemotePeers::Credential{"host-b", *invitation, publicKey},
              Bytes(CoworkRemotePeers::kBufferLimit + 1), {});
    EXPECT_EQ(overlong->stops, 1);
    credentialCurrent = false;
    auto stale = std::make_shared<RecordingClient>(queue);
    set.adopt(stale, CoworkRemotePeers::Credential{"host-b", *invitation, publicKey}, {}, {});
    EXPECT_EQ(stale->stops, 1);
    EXPECT_EQ(set.registeredHosts(), std::set<std::string>{"host-a"});
}

TEST_F(CoworkRemotePeersTest, SendsReachOnlyAConfirmedHostWithACurrentCredential) {
    auto& client = startPeer(false, false);
    std::optional<std::optional<RelayError>> result;
    // Before confirmation a frame is not sent: its completion runs at once with
    // RelayError::closed, and the control message is dropped.
    set.sendFrame(frameOf(kDeltaFrame), "host-a", [&](std::optional<RelayError> error) { result = error; });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RelayError::closed);
    set.sendControl({{"type", "touch"}}, "host-a");
    EXPECT_TRUE(client.control("touch").empty());

    client.data(frameOf(featureAccess()));
    result.reset();
    // Once confirmed, the frame goes out, and the recording client completes it at once with no
    // error.
    set.sendFrame(frameOf(kDeltaFrame), "host-a", [&](std::optional<RelayError> error) { result = error; });
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    set.sendControl({{"type", "touch"}}, "host-a");
    EXPECT_EQ(client.control("touch").size(), 1u);

    // A credential that is no longer current stops the host at its next use.
    credentialCurrent = false;
    // The revoked credential is checked on use: this message is dropped and the host removed.
    set.sendControl({{"type", "touch"}}, "host-a");
    EXPECT_EQ(client.control("touch").size(), 1u);
    EXPECT_FALSE(registered());
    // And no new start happens with it.
    set.start(*credential);
    EXPECT_EQ(clients.size(), 1u);
}

TEST_F(CoworkRemotePeersTest, StopEndsEveryHostAndReportsEach) {
    // The key frame already reported a route, so stop() adds the removal as the second state.
    auto& client = startPeer(true, true);
    set.receiveMedia("host-a", 1);
    set.stop();
    EXPECT_EQ(client.stops, 1);
    // The callbacks are cleared at stop, so later data from the session is never forwarded.
    EXPECT_FALSE(client.hasCallbacks());
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], std::make_pair(std::string("host-a"), std::optional<std::string>()));
    client.data(frameOf(kDeltaFrame));
    EXPECT_TRUE(packets.empty());
}

TEST_F(CoworkRemotePeersTest, ARemovedHostsSessionStopsOnlyOnceWhatWasSentToItWentOut) {
    auto& client = startPeer(true, true);
    client.holdSends = true;
    // With holdSends, this message's completion is kept. stop() detaches the session at once, but
    // its stop() waits for that completion.
    set.sendControl({{"type", "touch"}, {"phase", "cancelled"}}, "host-a");
    set.stop();
    EXPECT_EQ(client.stops, 0);
    EXPECT_FALSE(client.hasCallbacks());
    client.completeHeld();
    EXPECT_EQ(client.stops, 1);

    // A session that never completes its sends is stopped after a moment.
    auto& stuck = startPeer(true, true);
    stuck.holdSends = true;
    set.sendControl({{"type", "touch"}, {"phase", "cancelled"}}, "host-a");
    set.stop();
    EXPECT_EQ(stuck.stops, 0);
    // After kStopFlushSeconds the session is stopped anyway. A late completion does not stop it a
    // second time.
    clock->advance(CoworkRemotePeers::kStopFlushSeconds);
    queue.drain();
    EXPECT_EQ(stuck.stops, 1);
    stuck.completeHeld();
    EXPECT_EQ(stuck.stops, 1);
}

}  // namespace
}  // namespace slate::test
