#pragma once
// Two relay upgrade sessions wired back to back on one virtual-time queue:
// the host end (`mac`) and the tablet end (`ipad`). Control messages, relay
// records and direct-path records travel as queued calls, so nothing
// re-enters a session; each end can black-hole its outgoing control
// messages or relay records, and each probe child is a fake the test makes
// ready or closes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/RelayUpgradeSession.h"
#include "relay/RelayUpgradeWire.h"
#include "support/VirtualTime.h"

namespace slate::upgrade_rig {

struct RigEnd;

class FakeProbeChild final : public RelayUpgradeProbeChild {
public:
    FakeProbeChild(RigEnd& end, Bytes attempt, std::optional<ICEProfile> profile)
        : end(end), attempt(std::move(attempt)), profile(profile) {}

    void setHandlers(Handlers h) override { handlers = std::move(h); }
    void start() override { started = true; }
    void stop() override { stopped = true; }
    std::string selectedRoute() const override { return route; }
    void sendPlainData(Bytes bytes, SendDone done) override;

    void ready() {
        if (handlers.onReady) handlers.onReady();
    }
    void close() {
        if (handlers.onClosed) handlers.onClosed();
    }

    RigEnd& end;
    Bytes attempt;
    std::optional<ICEProfile> profile;
    Handlers handlers;
    std::string route = "p2p udp 203.0.113.7:40000";
    bool started = false;
    bool stopped = false;
};

struct RigEnd {
    RelayRole role;
    test::VirtualTime* time;
    RigEnd* peer = nullptr;
    std::shared_ptr<RelayUpgradeSession> session;
    std::vector<std::shared_ptr<FakeProbeChild>> children;
    std::vector<std::string> diagnostics;
    std::vector<UpgradeControlMap> controlSent;
    std::vector<RelayUpgradeWire::Record> relaySent;
    std::vector<RelayUpgradeWire::Record> directSent;
    std::optional<RelayError> failure;
    std::optional<std::string> promotedRoute;
    int confirmations = 0;
    bool dropControl = false;             // outgoing control messages vanish
    bool dropRelay = false;               // outgoing relay records vanish
    bool failControlSends = false;        // control sends complete with an error
    bool failRelaySends = false;          // relay writes complete with an error
    bool failDirectSends = false;         // direct-path writes complete with an error
    std::optional<std::string> dropKind;  // control messages of this kind vanish
    std::optional<RelayError> makeError;
    RelayUpgradeWire::Parser relayParser;
    RelayUpgradeWire::Parser directParser;
    std::vector<Bytes> earlyDirect;

    RigEnd(RelayRole role, test::VirtualTime& time) : role(role), time(&time) {}

    FakeProbeChild& child() { return *children.back(); }
    bool saw(const std::string& line) const {
        for (const auto& d : diagnostics) {
            if (d == line) return true;
        }
        return false;
    }
    std::vector<std::string> kindsSent() const {
        std::vector<std::string> kinds;
        for (const auto& m : controlSent) kinds.push_back(m.at("kind"));
        return kinds;
    }

    // Records received from the peer, dispatched as the receive path does.
    void receiveRelay(const Bytes& bytes) {
        auto records = relayParser.append(bytes);
        ASSERT_TRUE(records);
        for (const auto& r : *records) {
            if (r.kind == RelayUpgradeWire::Kind::fence) session->relayFenceReceived(r.payload);
            if (r.kind == RelayUpgradeWire::Kind::resume) session->relayResumeReceived(r.payload);
        }
    }
    // Direct bytes that arrive while the commit is pending wait for the
    // promotion, as the data path holds them.
    void receiveDirect(const Bytes& bytes) {
        if (session->phase() == RelayUpgradeSession::Phase::commitSent) {
            earlyDirect.push_back(bytes);
            return;
        }
        auto records = directParser.append(bytes);
        ASSERT_TRUE(records);
        for (const auto& r : *records) {
            if (r.kind == RelayUpgradeWire::Kind::fence) session->directFenceReceived(r.payload);
        }
    }

    void build(RelayUpgradeSession::Config base) {
        RelayUpgradeSession::Config config = std::move(base);
        config.role = role;
        config.makeCandidate = [this](ByteView attempt, std::optional<ICEProfile> profile)
            -> Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError> {
            if (makeError) return fail(*makeError);
            auto child =
                std::make_shared<FakeProbeChild>(*this, Bytes(attempt.begin(), attempt.end()), profile);
            children.push_back(child);
            return child;
        };
        config.sendRelay = [this](Bytes bytes, RelayUpgradeSession::SendDone done) {
            auto parsed = RelayUpgradeWire::Parser().append(bytes);
            if (parsed) relaySent.insert(relaySent.end(), parsed->begin(), parsed->end());
            const bool drop = dropRelay;
            const bool failSend = failRelaySends;
            time->queue.async([this, bytes = std::move(bytes), done = std::move(done), drop, failSend] {
                if (failSend) {
                    done(RelayClientError(RelayError::closed));
                    return;
                }
                done(std::nullopt);
                if (!drop && peer->session) peer->receiveRelay(bytes);
            });
        };
        config.sendControl = [this](UpgradeControlMap message, RelayUpgradeSession::SendDone done) {
            controlSent.push_back(message);
            const bool drop = dropControl || (dropKind && message.at("kind") == *dropKind);
            const bool failSend = failControlSends;
            time->queue.async([this, message = std::move(message), done = std::move(done), drop, failSend] {
                if (failSend) {
                    done(RelayClientError(RelayError::closed));
                    return;
                }
                done(std::nullopt);
                if (!drop && peer->session) peer->consume(message);
            });
        };
        config.fail = [this](RelayError error) {
            if (!failure) failure = error;
            session->stop();
        };
        config.promoted = [this](std::string route) {
            promotedRoute = route;
            time->queue.async([this] {
                for (const auto& bytes : std::exchange(earlyDirect, {})) receiveDirect(bytes);
            });
        };
        config.confirmed = [this] { ++confirmations; };
        config.diagnostic = [this](std::string line) { diagnostics.push_back(std::move(line)); };
        session = RelayUpgradeSession::make(time->queue, std::move(config));
    }

    // A received control message; a thrown error closes the session, as the
    // remote client does.
    void consume(const UpgradeControlMap& message) {
        auto result = session->consumeControl(message);
        if (!result) {
            if (!failure) failure = result.error();
            session->stop();
        }
    }
};

inline void FakeProbeChild::sendPlainData(Bytes bytes, SendDone done) {
    auto parsed = RelayUpgradeWire::Parser().append(bytes);
    if (parsed) end.directSent.insert(end.directSent.end(), parsed->begin(), parsed->end());
    RigEnd* peer = end.peer;
    const bool failSend = end.failDirectSends;
    end.time->queue.async([peer, bytes = std::move(bytes), done = std::move(done), failSend] {
        if (failSend) {
            done(RelayClientError(RelayError::closed));
            return;
        }
        done(std::nullopt);
        if (peer->session) peer->receiveDirect(bytes);
    });
}

}  // namespace slate::upgrade_rig
