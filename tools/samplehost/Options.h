#pragma once
// Command-line options of the sample host.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "RemotePairingModes.h"

namespace samplehost {

struct Endpoint {
    std::string host;  // name or address; IPv6 addresses without brackets
    std::uint16_t port = 0;
};

struct Options {
    std::optional<std::filesystem::path> stateDir;
    bool printPairingCode = false;
    std::optional<Endpoint> connect;
    // Dial --connect again while it refuses, for this long: the receiver
    // may still be starting.
    std::optional<double> connectWait;
    // The host link through a relay instead of the LAN: the invitation's
    // code file, the relay's certificate authority and signalling port.
    std::optional<std::filesystem::path> remoteInvitation;
    std::optional<std::filesystem::path> relayCa;
    std::optional<std::uint16_t> signalPort;
    bool relayOnly = false;
    bool multiSocketProbe = false;  // offer the multi-socket punch ("P2PMultiSocketProbe")
    bool extraCandidates = false;   // also signal candidates a stock host gathers and our agent does not use
    // With a remote session: where the receiver listens on the LAN, to take
    // the session over there when it offers the local route; with `hold`,
    // the route is committed but the remote session kept.
    std::optional<Endpoint> lanPreference;
    bool lanPreferenceHold = false;
    bool lanPreferenceNoRedial = false;  // end the remote session after the commit, but never dial the LAN
    // Take part in moving a relayed session to a direct path (the host
    // coordinates); for tests, withdraw the permission when the attempt
    // reaches `upgradeAbort` ("probing", "ready" or "fencing").
    bool relayUpgrade = false;
    std::optional<std::string> upgradeAbort;
    std::optional<std::filesystem::path> report;
    std::optional<std::filesystem::path> script;  // JSON lines run over the host link (Script.h)
    std::optional<std::filesystem::path> sendTimes;  // per access unit send times of --video
    std::optional<std::filesystem::path> video;  // Annex B file played after "welcome" (VideoFeed.h)
    double fps = 30;
    std::optional<std::filesystem::path> windows;  // offers these windows for transfer (WindowHost.h)
    std::string displayMode = "extend";            // with --windows: the display's mode at the start
    std::optional<double> tone;  // Hz of a sine sent as speaker audio while the receiver wants it
    // Where the JPEG of each received tablet camera ("IPC1") frame is saved.
    std::optional<std::filesystem::path> cameraFrames;
    double seconds = 5;
    std::optional<std::string> name;  // display name, saved with the identity
    std::optional<std::string> os;    // "macos" or "windows", saved with the identity
    bool help = false;
    // The Windows sign-in channel: print the "SL1." code of this host's
    // sign-in key, and open the channel once the session is up.
    bool printSecureLoginCode = false;
    bool secureLogin = false;
    // LAN-IP pairing: serve one request on this address and port, answering
    // as `lanipAnswer` says (approve, refuse, silent, short, length0,
    // length16385).
    std::optional<Endpoint> lanipListen;
    std::string lanipAnswer = "approve";
    // Remote pairing: state the host's remote identity in "featureAccess"
    // (as `featureAccess` says) and answer requests as `remotePairAnswer` says.
    bool remotePairing = false;
    // The relay the host's remote invitation names, saved in the state
    // folder for this and every later run; and printing that invitation's
    // "LF1." code.
    std::optional<Endpoint> invitationRelay;
    bool printRelayCode = false;
    RemotePairAnswer remotePairAnswer = RemotePairAnswer::grant;
    FeatureAccessMode featureAccess = FeatureAccessMode::bound;
    // Misbehaviours for tests of the receiver's link checks.
    bool noPong = false;                     // never answer "ping"
    std::optional<double> silentAfter;       // send nothing from this long after the session start
};

// Parses argv; a message fit for one line of stderr on failure.
std::expected<Options, std::string> parseOptions(int argc, char** argv);
// "HOST:PORT", "[V6]:PORT".
std::expected<Endpoint, std::string> parseEndpoint(const std::string& text);

// The usage text (--help), made from the table of options.
std::string usage();

}  // namespace samplehost
