#pragma once
// The host link after the handshake, as a host runs it: wait for the
// receiver's "hello", confirm the session with "welcome" and announce the
// host's input support, answer "ping" with "pong", and send a "ping" every
// second so the receiver never sees the link go silent.

#include <chrono>

#include "Connection.h"
#include "Report.h"
#include "platform/Bytes.h"

namespace samplehost {

class LinkSession {
public:
    // Both outlive the session.
    LinkSession(Connection& connection, Report& report) : connection_(connection), report_(report) {}

    // Runs until `seconds` have passed or the link ends; records why in the report.
    void run(std::chrono::duration<double> seconds);

private:
    bool handlePayload(const slate::Bytes& payload);
    bool handleControl(const nlohmann::json& message);
    bool announceState();
    bool sendPing();
    bool send(const nlohmann::json& message);

    Connection& connection_;
    Report& report_;
    bool welcomed_ = false;
    std::vector<std::int64_t> outstandingPings_;
    std::chrono::steady_clock::time_point nextPing_{};
};

}  // namespace samplehost
