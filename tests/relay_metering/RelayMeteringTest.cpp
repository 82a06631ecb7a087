// The usage side connection against the test relay and the test account
// service over real sockets: a metered media relay names its side
// connection in its hello, and once the session commits to the relay path
// the side connection presents the account's grant and holds on to the
// relay's exact answer. Every way the answer can go wrong, and every change
// of account, stops it silently. The grant never shows in a log line, the
// relay client's reports or the relay's transcript.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/Log.h"
#include "relay/P2PRemoteClient.h"
#include "relay/SecureRelayClient.h"
#include "relay_metering/MeteringRig.h"

namespace slate::test {
namespace {

using Cause = RelayMeteringSideConnection::StopCause;
using State = RelayMeteringSideConnection::State;

// One relay client with its callbacks recorded on a queue of its own.
struct RecordedClient {
    RecordedClient(RelayRole role, const RelayInvitation& invitation, const std::filesystem::path& ca)
        : callbacks(std::make_shared<ThreadQueue>("test.metering.callbacks")) {
        SecureRelayClientOptions options;
        options.extraCaFile = ca;
        client = SecureRelayClient::create(role, invitation, callbacks, options);
        client->onPhase = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            reported += text + "\n";
        };
        client->onTraffic = [this](const RelayTrafficSnapshot& snapshot) {
            std::lock_guard lock(mutex);
            reported += snapshot.toJson().dump() + "\n";
        };
        client->onReady = [this] { ready = true; };
        client->onData = [this](Bytes data) { received += data.size(); };
        client->onClosed = [this](std::optional<RelayClientError> error) {
            std::lock_guard lock(mutex);
            if (error) reported += errorCode(*error) + "\n";
            closed = true;
        };
    }
    ~RecordedClient() {
        client->stop();
        for (int i = 0; i < 5000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 2000 && client.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.reset();
        callbacks->stop();
    }
    std::string reports() {
        std::lock_guard lock(mutex);
        return reported;
    }

    std::shared_ptr<ThreadQueue> callbacks;
    std::shared_ptr<SecureRelayClient> client;
    std::mutex mutex;
    std::string reported;
    std::atomic<bool> ready{false};
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> received{0};
};

// A committed metered session: the grant goes to the relay, which finds it
// among the service's grants and answers; the side connection stays open,
// the media keeps flowing, and signing out closes the side connection. No
// grant shows in any log line or report.
TEST_F(RelayMeteringTest, ACommittedSessionIsMeteredUntilSignOut) {
    log::CaptureSink logLines(false);
    auto server = relay();
    const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    RecordedClient mac(RelayRole::mac, invitation, certificates.caFile());
    RecordedClient ipad(RelayRole::ipad, invitation, certificates.caFile());
    ipad.client->enableMeteringForMainMedia(settings(*server));
    mac.client->enableMeteringForMainMedia(settings(*server));  // the host's end never meters
    auto metering = ipad.client->metering();
    ASSERT_TRUE(metering);
    EXPECT_FALSE(mac.client->metering());
    EXPECT_TRUE(std::regex_match(metering->identifier(), std::regex("[0-9a-f]{32}")));

    mac.client->start();
    ipad.client->start();
    ASSERT_TRUE(h->runUntil([&] { return mac.ready && ipad.ready; }));

    // The media hellos: only the ipad end names the side connection.
    for (const auto& hello : server->events("hello")) {
        const auto& line = hello["line"];
        if (line["role"] == "ipad") {
            EXPECT_EQ(line.value("billing_connection", ""), metering->identifier());
        } else {
            EXPECT_FALSE(line.contains("billing_connection"));
        }
    }
    // Nothing is metered before the session commits to the relay path.
    runFor(0.3);
    EXPECT_EQ(metering->state(), State::created);
    EXPECT_EQ(service->count("POST relay-usage/grants"), 0);

    ipad.client->setMeteringRelayActive(true);
    ASSERT_TRUE(h->runUntil([&] { return metering->state() == State::acknowledged; }))
        << server->transcriptText();
    auto metered = server->events("metering");
    ASSERT_EQ(metered.size(), 1u);
    EXPECT_TRUE(metered[0].value("accepted", false));
    EXPECT_TRUE(metered[0].value("media_present", false));
    EXPECT_EQ(metered[0].value("billing_connection", ""), metering->identifier());
    EXPECT_EQ(metered[0].value("room", ""), invitation.room());

    // It carries nothing and stays open; a second commit starts nothing new.
    ipad.client->setMeteringRelayActive(true);
    mac.client->sendPlainData(Bytes(100000, 7), {});
    ASSERT_TRUE(h->runUntil([&] { return ipad.received >= 100000; }));
    runFor(0.5);
    EXPECT_EQ(metering->state(), State::acknowledged);
    EXPECT_FALSE(server->billingClosed());
    EXPECT_EQ(service->count("POST relay-usage/grants"), 1);

    // A token renewal of the same account keeps it.
    *h->now += 3600;
    ASSERT_TRUE(h->await<account::ProductAccountRelayUsage>([&](auto done) { h->client->fetchRelayUsage(done); }));
    EXPECT_EQ(metering->state(), State::acknowledged);

    // Signing out stops it; the media relay is untouched.
    ASSERT_TRUE(h->await<bool>([&](auto done) { h->client->logout(done); }));
    EXPECT_EQ(metering->state(), State::stopped);
    EXPECT_EQ(metering->stopCause(), Cause::accountChanged);
    ASSERT_TRUE(h->runUntil([&] { return server->billingClosed(); }));
    EXPECT_FALSE(ipad.closed);
    mac.client->sendPlainData(Bytes(1000, 8), {});
    ASSERT_TRUE(h->runUntil([&] { return ipad.received >= 101000; }));

    // The grant went to the relay and nowhere else.
    const auto grants = issuedGrants();
    ASSERT_EQ(grants.size(), 1u);
    ASSERT_FALSE(grants[0].empty());
    const std::string reported = mac.reports() + ipad.reports();
    EXPECT_EQ(reported.find(grants[0]), std::string::npos);
    EXPECT_EQ(server->transcriptText().find(grants[0]), std::string::npos);
    EXPECT_FALSE(logLines.contains(grants[0]));
}

// A remote session through the remote client: once the host selects the
// relay and both ends commit, the tablet's media relay meters the session
// with the account's grant; the host's end never meters.
TEST_F(RelayMeteringTest, ARemoteSessionCommittedToTheRelayIsMetered) {
    auto server = relay();
    const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    MeteredRemoteEnd host(RelayRole::mac, invitation, server->signalPort(), certificates.caFile(), settings(*server));
    MeteredRemoteEnd tablet(RelayRole::ipad, invitation, server->signalPort(), certificates.caFile(),
                            settings(*server));
    host.client->start();
    tablet.client->start();
    ASSERT_TRUE(h->runUntil([&] { return host.ready && tablet.ready; })) << server->transcriptText();
    ASSERT_TRUE(h->runUntil([&] { return server->meteringAccepted(); })) << server->transcriptText();
    const auto metered = server->events("metering");
    ASSERT_EQ(metered.size(), 1u);
    EXPECT_EQ(metered[0].value("room", ""), invitation.room());
    EXPECT_EQ(service->count("POST relay-usage/grants"), 1);
    for (const auto& hello : server->events("hello")) {
        const auto& line = hello["line"];
        if (line.value("role", "") == "mac") {
            EXPECT_FALSE(line.contains("billing_connection"));
        }
    }
}

// The relay's answer, shaped by its knobs: only exactly "METERING\n", in any
// pieces, is held on to; a wrong byte or anything after it stops the side
// connection, and so does an answer that is not complete in time.
TEST_F(RelayMeteringTest, OnlyTheExactAnswerInTimeKeepsItOpen) {
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        State state;
        Cause cause;
    };
    const std::vector<Case> cases = {
        {"whole", {}, State::acknowledged, Cause::none},
        {"three-byte pieces", {"--metering-chunk", "3"}, State::acknowledged, Cause::none},
        {"wrong ninth byte", {"--metering-reply", "METERINGX", "--metering-chunk", "3"}, State::stopped,
         Cause::wrongAnswer},
        {"wrong first byte", {"--metering-reply", "XETERING\\n"}, State::stopped, Cause::wrongAnswer},
        {"extra byte in the same write", {"--metering-reply", "METERING\\n!"}, State::stopped, Cause::extraBytes},
        {"extra byte later", {"--metering-reply", "METERING\\n!", "--metering-chunk", "9"}, State::stopped,
         Cause::extraBytes},
        {"late", {"--metering-delay", "7"}, State::stopped, Cause::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = relay(c.knobs);
        const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
        auto s = settings(*server);
        // The limit counts from the start, so it covers the relay's TLS
        // handshake too: on a loaded machine that alone took over 2.5 s.
        s.answerSeconds = 5;
        auto metering = RelayMeteringSideConnection::create(invitation, s);
        ASSERT_TRUE(metering);
        metering->start();
        ASSERT_TRUE(h->runUntil([&] { return metering->state() == c.state; })) << server->transcriptText();
        // Past the time limit, what was held stays held.
        runFor(s.answerSeconds);
        EXPECT_EQ(metering->state(), c.state);
        EXPECT_EQ(metering->stopCause(), c.cause);
        EXPECT_EQ(server->billingClosed(), c.state == State::stopped);
        metering->stop();
    }
}

// What gets no side connection, or stops it before it connects: metering
// off, another endpoint, no account session, a refused grant, a relay that
// refuses the grant, and a media relay that ends before the commit.
TEST_F(RelayMeteringTest, StopsQuietlyWhereItCannotMeter) {
    auto server = relay();
    const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    auto off = settings(*server);
    off.enabled = false;
    EXPECT_FALSE(RelayMeteringSideConnection::create(invitation, off));
    auto otherPort = settings(*server);
    otherPort.meteredPort = static_cast<std::uint16_t>(server->mediaPort() + 1);
    EXPECT_FALSE(RelayMeteringSideConnection::create(invitation, otherPort));
    auto otherHost = settings(*server);
    otherHost.meteredHost = "localhost";
    EXPECT_FALSE(RelayMeteringSideConnection::create(invitation, otherHost));
    EXPECT_TRUE(RelayMeteringSideConnection::create(invitation, settings(*server)));

    // The account service refuses the grant.
    service->knob({{"path", "relay-usage/grants"}, {"status", 503}});
    auto refused = RelayMeteringSideConnection::create(invitation, settings(*server));
    refused->start();
    ASSERT_TRUE(h->runUntil([&] { return refused->state() == State::stopped; }));
    EXPECT_EQ(refused->stopCause(), Cause::grantRefused);

    // A media relay that closes before the commit stops its side connection
    // for good; the commit that follows starts nothing.
    {
        RecordedClient ipad(RelayRole::ipad, invitation, certificates.caFile());
        ipad.client->enableMeteringForMainMedia(settings(*server));
        auto metering = ipad.client->metering();
        ipad.client->start();
        ipad.client->stop();
        ASSERT_TRUE(h->runUntil([&] { return metering->state() == State::stopped; }));
        ipad.client->setMeteringRelayActive(true);
        runFor(0.3);
        EXPECT_EQ(metering->stopCause(), Cause::requested);
    }

    // A grant the relay does not know (another room's) is refused by the
    // relay, which closes the connection.
    auto stranger = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    service->knob({{"path", "relay-usage/grants"}, {"status", 201}, {"body", R"({"grant":"forged-grant"})"}});
    auto forged = RelayMeteringSideConnection::create(stranger, settings(*server));
    forged->start();
    ASSERT_TRUE(h->runUntil([&] { return forged->state() == State::stopped; }));
    EXPECT_EQ(forged->stopCause(), Cause::connectionEnded);

    // Signed out: it stops at the start without asking for a grant.
    ASSERT_TRUE(h->await<bool>([&](auto done) { h->client->logout(done); }));
    const auto asked = service->count("POST relay-usage/grants");
    auto signedOut = RelayMeteringSideConnection::create(invitation, settings(*server));
    signedOut->start();
    EXPECT_EQ(signedOut->state(), State::stopped);
    EXPECT_EQ(signedOut->stopCause(), Cause::signedOut);
    EXPECT_EQ(service->count("POST relay-usage/grants"), asked);
    EXPECT_EQ(server->events("metering").size(), 1u);  // only the forged one reached the relay
}

// Signing in to another account while the grant is on its way: the grant
// arrives for the old account and is not used.
TEST_F(RelayMeteringTest, AGrantForAnAccountThatLeftIsNotUsed) {
    auto server = relay();
    const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    service->knob({{"path", "relay-usage/grants"}, {"status", 201}, {"body", R"({"grant":"late-grant"})"}, {"delay_ms", 800}});
    auto metering = RelayMeteringSideConnection::create(invitation, settings(*server));
    metering->start();
    ASSERT_EQ(metering->state(), State::requestingGrant);
    ASSERT_TRUE(h->signIn(*service, "other@example.com"));
    EXPECT_EQ(metering->state(), State::stopped);
    EXPECT_EQ(metering->stopCause(), Cause::accountChanged);
    runFor(1.2);
    EXPECT_TRUE(server->events("metering").empty());
}

// The switches: metering on only with a JSON true, the metered endpoint
// from its two keys, port 9443 unless a valid port is set.
TEST(RelayMeteringSettings, ComeFromTheSwitches) {
    struct Case {
        const char* json;
        bool enabled;
        const char* host;
        std::uint16_t port;
    };
    for (const Case& c : std::vector<Case>{
             {R"({})", false, "", 9443},
             {R"({"RelayMeteringEnabled": true, "RelayMeteringHost": "relay.example.net"})", true, "relay.example.net",
              9443},
             {R"({"RelayMeteringEnabled": 1, "RelayMeteringPort": 7443})", false, "", 7443},
             {R"({"RelayMeteringEnabled": true, "RelayMeteringPort": 70000})", true, "", 9443},
             {R"({"RelayMeteringPort": "7443", "RelayMeteringHost": 5})", false, "", 9443},
         }) {
        SCOPED_TRACE(c.json);
        const auto settings = RelayMeteringSettings::from(InfoPlist(nlohmann::json::parse(c.json)));
        EXPECT_EQ(settings.enabled, c.enabled);
        EXPECT_EQ(settings.meteredHost, c.host);
        EXPECT_EQ(settings.meteredPort, c.port);
        EXPECT_EQ(settings.answerSeconds, 15);
    }
}

}  // namespace
}  // namespace slate::test
