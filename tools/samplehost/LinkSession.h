#pragma once
// The host link after the handshake, as a host runs it: wait for the
// receiver's "hello", confirm the session with "welcome" and announce the
// host's input support, answer "ping" with "pong", and send a "ping" every
// second so the receiver never sees the link go silent. With a script, runs
// it once the session is up (Script.h); with a video feed, plays it from
// then on and answers "kf" from it (VideoFeed.h); with a tone, announces
// host audio and plays it while the receiver wants the speaker (ToneFeed.h).

#include <chrono>
#include <filesystem>
#include <optional>

#include "Connection.h"
#include "LANPreference.h"
#include "RemotePairingHost.h"
#include "Report.h"
#include "Script.h"
#include "SecureLoginHost.h"
#include "ToneFeed.h"
#include "VideoFeed.h"
#include "WindowHost.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"

namespace samplehost {

class LinkSession {
public:
    // All outlive the session; `script` and `video` may be null.
    LinkSession(LinkTransport& connection, Report& report, ScriptRunner* script = nullptr,
                VideoFeed* video = nullptr)
        : connection_(connection), report_(report), script_(script), video_(video) {}

    // Runs until `seconds` have passed and the script (if any) has finished,
    // or the link ends; records why in the report.
    void run(std::chrono::duration<double> seconds);

    // Leaves "ping" unanswered.
    void setAnswersPings(bool answers) { answersPings_ = answers; }
    // Announces host audio and plays `tone` while the receiver asks for
    // the speaker; it outlives the session.
    void setTone(ToneFeed* tone) { tone_ = tone; }
    // Offers the windows of `windows` for transfer (WindowHost.h); it
    // outlives the session.
    void setWindows(const WindowHost* windows) { windows_ = windows; }
    // Saves the JPEG of each "IPC1" camera frame in `folder`, numbered in
    // arrival order.
    void setCameraFrameFolder(std::filesystem::path folder) { cameraFrames_ = std::move(folder); }
    // Sends nothing from `seconds` after the session start on.
    void setSilentAfter(std::optional<double> seconds) { silentAfter_ = seconds; }
    // Opens the Windows sign-in channel with `key` once the session is up,
    // naming the host as `hostId`; then reports the receiver's proof, tells
    // the receiver the sign-in screen is locked and opens its "SL71" records.
    void setSecureLogin(std::string hostId, slate::ByteView key) {
        secureLoginHostId_ = std::move(hostId);
        secureLoginKey_ = slate::crypto::SecretBytes(key);
    }

    // States the host's remote identity once the session is up and answers
    // remote pairing requests (RemotePairingHost.h); it outlives the session.
    void setRemotePairing(RemotePairingHost* host) { remotePairing_ = host; }
    // Control messages sent right after "welcome" (the remote session's
    // identity statement).
    void setWelcomeMessages(std::vector<nlohmann::json> messages) { welcomeMessages_ = std::move(messages); }
    // Answers the receiver's LAN preference offers in its "hello" (remote
    // sessions only); the session ends once the route moved to the LAN.
    // It outlives the session.
    void setLANPreference(LANPreferenceHandoff* handoff) { lanPreference_ = handoff; }

private:
    bool handlePayload(const slate::Bytes& payload);
    bool handleControl(const nlohmann::json& message);
    bool announceState();
    bool announceWindows();
    bool sendSecureLoginHello();
    bool answerSecureLoginHello(const nlohmann::json& message);
    bool sendSealed(const nlohmann::json& message);
    bool sendPing();
    bool send(const nlohmann::json& message);
    bool sendPayload(const slate::Bytes& payload, const std::string& what);
    bool sendUnframed(const slate::Bytes& bytes, const std::string& what);

    LinkTransport& connection_;
    Report& report_;
    ScriptRunner* script_;
    VideoFeed* video_;
    ToneFeed* tone_ = nullptr;
    const WindowHost* windows_ = nullptr;
    RemotePairingHost* remotePairing_ = nullptr;
    LANPreferenceHandoff* lanPreference_ = nullptr;
    std::vector<nlohmann::json> welcomeMessages_;
    bool silentNow() const;
    void saveCameraFrame(const slate::Bytes& payload);
    std::optional<std::filesystem::path> cameraFrames_;
    std::size_t cameraFramesSaved_ = 0;

    std::string secureLoginHostId_;
    slate::crypto::SecretBytes secureLoginKey_;
    std::unique_ptr<HostSecureLoginStream> secureLogin_;
    bool welcomed_ = false;
    bool answersPings_ = true;
    std::optional<double> silentAfter_;
    std::chrono::steady_clock::time_point sessionStart_{};
    std::vector<std::int64_t> outstandingPings_;
    std::chrono::steady_clock::time_point nextPing_{};
};

}  // namespace samplehost
