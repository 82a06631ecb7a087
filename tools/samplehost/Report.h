#pragma once
// What a run of the sample host saw, written as JSON at exit for tests and
// demos to inspect.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace samplehost {

struct Report {
    std::string handshake = "not attempted";  // "ok" or the failure
    std::string host;                         // this host's id
    std::string receiver;                     // the receiver's id from its proof
    std::string token;                        // "invitation" (first use) or "used"
    nlohmann::json hello = nullptr;           // the receiver's first "hello"
    int hellosReceived = 0;
    int framesSent = 0;                        // host link frames sent after the handshake
    std::vector<std::string> controlReceived;  // "type" of each control message, in order
    // The messages themselves (the first 1000); written as "controlMessages"
    // and, for older readers, as "control".
    nlohmann::json control = nlohmann::json::array();
    int videoFramesSent = 0;  // access units played from --video
    int tonePacketsSent = 0;  // speaker packets played from --tone
    int keyframeSkips = 0;    // "kf" requests answered by skipping to an IDR picture
    int pingsSent = 0;
    int pongsReceived = 0;                        // pongs echoing one of our pings
    int pingsAnswered = 0;                        // the receiver's pings we answered
    std::map<std::string, int> payloadsReceived;  // other payloads by their 4-byte tag
    // The first 256 of those payloads as they came, for byte-exact checks of
    // the receiver's uplink ("LAV1", "IPC1"): {"tag", "size", "ms" (arrival
    // after the session started), "base64"}.
    nlohmann::json binaryReceived = nlohmann::json::array();
    std::string linkEnd;                          // why the host link ended
    nlohmann::json script = nullptr;              // the script's outcome, when one ran (Script.h)
    // The sign-in channel: "proof ok" or what was wrong with the receiver's
    // answer (empty without one), and the plaintexts of its "SL71" records.
    std::string secureLogin;
    std::vector<std::string> secureLoginReceived;

    // Remote pairing (RemotePairingHost.h): requests, grants, acks and the
    // comparison code of the last request; null without --remote-pairing.
    nlohmann::json remotePairing = nullptr;

    nlohmann::json toJSON() const;
};

std::expected<void, std::string> writeReport(const std::filesystem::path& path, const Report& report);

}  // namespace samplehost
