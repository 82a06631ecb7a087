// The sample host: the host side of the LAN protocol, for tests and demos.
// It keeps an identity with a pairing key, prints pairing codes for it, dials
// a receiver, completes the pairing handshake and keeps a host link up.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "Connection.h"
#include "Handshake.h"
#include "LANPreference.h"
#include "HostState.h"
#include "HostWire.h"
#include "LanIPHost.h"
#include "LinkSession.h"
#include "Options.h"
#include "RemoteLink.h"
#include "RemotePairingHost.h"
#include "Report.h"
#include "Script.h"
#include "SecureLoginHost.h"
#include "StopSignals.h"
#include "VideoFeed.h"
#include "platform/Uuid.h"

namespace {

// Exit codes: 0 for success, 1 for a failed run, and 2 for a bad command line or an unreadable
// input file.
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Each dial attempt waits at most this long. The wait loop below may make many attempts within
// --connect-wait.
constexpr auto kDialTimeout = std::chrono::seconds(5);
// The time a remote session has to commit, and the cap on each single attempt to open one.
constexpr auto kRemoteTimeout = std::chrono::seconds(60);
// The name of the secret in the host state that holds the secure-login key; both printing the code
// and running the link read it.
constexpr const char* kSecureLoginKeyFile = "signin.key";

using samplehost::wallMs;

void complain(const std::string& message) {
    std::cerr << "samplehost: " << message << std::endl;
}

// `handshake` is the LAN handshake's result; null on a remote link, which has
// no LAN session to bind remote pairing to.
bool runLink(const samplehost::Options& options, const samplehost::HostState& state,
             samplehost::LinkTransport& connection, const samplehost::HandshakeResult* handshake,
             samplehost::ScriptRunner* script, samplehost::VideoFeed* video,
             const samplehost::WindowHost* windows, samplehost::Report& report,
             std::vector<nlohmann::json> welcome = {}, samplehost::LANPreferenceHandoff* handoff = nullptr);

// Dials, pairs and runs the link; fills `report` as it goes. True when the
// handshake succeeded.
bool connectAndRun(const samplehost::Options& options, const samplehost::HostState& state,
                   samplehost::ScriptRunner* script, samplehost::VideoFeed* video,
                   const samplehost::WindowHost* windows, samplehost::Report& report) {
    const samplehost::Identity& identity = state.identity();
    report.host = identity.host;
    // The dialing line is printed only when waiting for the receiver is asked for.
    if (options.connectWait) {
        std::cout << "dialing " << options.connect->host << ":" << options.connect->port << std::endl;
    }
    // Without a wait option this is simply now, and the retry loop is skipped anyway because it
    // also checks connectWait.
    const auto waitEnd = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(options.connectWait.value_or(0)));
    auto connection = samplehost::Connection::dial(*options.connect, kDialTimeout);
    // A receiver that is still starting refuses the connection until it
    // listens.
    while (!connection && options.connectWait && samplehost::stopSignal() == 0 &&
           std::chrono::steady_clock::now() < waitEnd) {
        // Retries every 20 ms, so a receiver that starts listening is reached soon after it does;
        // a stop signal ends the waiting early.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        connection = samplehost::Connection::dial(*options.connect, kDialTimeout);
    }
    if (!connection) {
        // A dial failure is recorded in the report's handshake field, just as a handshake failure
        // is.
        report.handshake = connection.error();
        complain("handshake failed: " + connection.error());
        return false;
    }
    auto handshake = samplehost::performHandshake(*connection, identity);
    if (!handshake) {
        report.handshake = handshake.error();
        complain("handshake failed: " + handshake.error());
        return false;
    }
    report.handshake = "ok";
    report.receiver = handshake->receiver;
    // "invitation" when the receiver admitted the host through an invitation, "used" otherwise.
    report.token = handshake->usedInvitation ? "invitation" : "used";

    // The result is runLink's, so a script failure after a good handshake also gives false.
    return runLink(options, state, *connection, &*handshake, script, video, windows, report);
}

// The LAN leg after a committed LAN preference: an ordinary handshake with
// the receiver, which admits it in place of the remote session, and the
// host link for the rest of the run.
bool lanAfterHandoff(const samplehost::Options& options, const samplehost::HostState& state,
                     const samplehost::Endpoint& receiver, samplehost::ScriptRunner* script,
                     samplehost::VideoFeed* video, const samplehost::WindowHost* windows,
                     samplehost::Report& report) {
    // Dials the receiver endpoint that the LAN preference hand-over recorded.
    auto connection = samplehost::Connection::dial(receiver, kDialTimeout);
    if (!connection) {
        complain("lan after the hand-over: " + connection.error());
        return false;
    }
    auto handshake = samplehost::performHandshake(*connection, state.identity());
    if (!handshake) {
        complain("lan after the hand-over: " + handshake.error());
        return false;
    }
    std::cout << "lan link up after the hand-over" << std::endl;
    // The report's handshake field keeps the remote session's "ok"; only the receiver is updated.
    report.receiver = handshake->receiver;
    return runLink(options, state, *connection, &*handshake, script, video, windows, report);
}

// Plays the host end of a remote session through the relay, then the same
// host link as on the LAN. True when the session committed.
bool remoteAndRun(const samplehost::Options& options, const samplehost::HostState& state,
                  samplehost::ScriptRunner* script, samplehost::VideoFeed* video,
                  const samplehost::WindowHost* windows, samplehost::Report& report) {
    report.host = state.identity().host;
    samplehost::RemoteSettings settings;
    // The settings for RemoteLink are copied from the options once and reused for every reopened
    // session.
    settings.invitationFile = *options.remoteInvitation;
    settings.relayCa = options.relayCa;
    settings.signalPort = options.signalPort;
    settings.relayOnly = options.relayOnly;
    settings.multiSocketProbe = options.multiSocketProbe;
    settings.extraCandidates = options.extraCandidates;
    settings.relayUpgrade = options.relayUpgrade;
    settings.upgradeAbort = options.upgradeAbort;
    // A session that fails or that the relay drops is opened again until
    // the time is up, as a host keeps its remote presence: the receiver may
    // still be ending an earlier attempt in the same room.
    // The first session has kRemoteTimeout to commit; the link then runs for
    // --seconds from that commit, across any reopening.
    const auto start = std::chrono::steady_clock::now();
    // Unset until the first commit. Before that, the limit is start plus kRemoteTimeout; after it,
    // every session shares one end. For example, with --seconds 30 and a first commit 10 s in, the
    // run ends about 40 s after start, however often the session is reopened.
    std::optional<std::chrono::steady_clock::time_point> end;
    bool committed = false;
    std::optional<samplehost::LANPreferenceHandoff> handoff;
    // A single hand-over object lives across all reopened sessions, so handedOver() can be checked
    // after any of them.
    if (options.lanPreference) handoff.emplace(state.identity(), *options.lanPreference, options.lanPreferenceHold);
    for (;;) {
        const auto limit = end ? *end : start + kRemoteTimeout;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        // Time is up: the run counts as a success only if some session ever committed.
        if (left.count() <= 0) {
            if (!committed) complain("remote session failed: " + report.handshake);
            return committed;
        }
        auto link =
            samplehost::RemoteLink::open(settings, std::min<std::chrono::milliseconds>(kRemoteTimeout, left));
        if (!link) {
            // After a first commit, later open failures are printed but leave the "ok" in the
            // report untouched.
            if (!committed) report.handshake = link.error();
            std::cout << "remote session not opened: " << link.error() << std::endl;
            // A stop signal ends the run while the session is being opened again.
            if (samplehost::stopSignal() != 0) return committed;
            // Waits half a second before reopening, so a receiver still ending an earlier attempt
            // is not hammered.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        // Set on the first commit only; later sessions count down toward the same end.
        if (!end) {
            end = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(options.seconds));
        }
        report.handshake = "ok";
        std::cout << "remote path " << (*link)->path() << std::endl;
        // A copy whose seconds are the time left until the shared end, so the link run stops at
        // that end.
        samplehost::Options remaining = options;
        remaining.seconds =
            std::max(0.0, std::chrono::duration<double>(*end - std::chrono::steady_clock::now()).count());
        const auto& identity = state.identity();
        // The relay's identity message is sent as the first welcome message. No handshake is
        // passed, because remote pairing needs a LAN session.
        if (!runLink(remaining, state, **link, nullptr, script, video, windows, report,
                     {(*link)->identityMessage(identity.name, identity.os)}, handoff ? &*handoff : nullptr)) {
            // A failed link, such as a failed script, ends the whole run with no reopening.
            return false;
        }
        committed = true;
        // A stop signal ends the run, not just this session.
        if (samplehost::stopSignal() != 0) return true;
        // With no redial, the remote session is not replaced by the LAN, and control falls through
        // to the end-of-time check below, so it may still be reopened.
        if (handoff && handoff->handedOver() && options.lanPreferenceNoRedial) {
            std::cout << "lan preference committed; not dialing the LAN" << std::endl;
        } else if (handoff && handoff->handedOver()) {
            // The remote session is closed; the rest of the time runs on the LAN.
            remaining.seconds =
                std::max(0.0, std::chrono::duration<double>(*end - std::chrono::steady_clock::now()).count());
            return lanAfterHandoff(remaining, state, handoff->receiver(), script, video, windows, report);
        }
        // Less than a second left is not worth another session.
        if (std::chrono::steady_clock::now() + std::chrono::seconds(1) >= *end) return true;
        std::cout << "remote session ended; opening it again" << std::endl;
    }
}

bool runLink(const samplehost::Options& options, const samplehost::HostState& state,
             samplehost::LinkTransport& connection, const samplehost::HandshakeResult* handshake,
             samplehost::ScriptRunner* script, samplehost::VideoFeed* video,
             const samplehost::WindowHost* windows, samplehost::Report& report,
             std::vector<nlohmann::json> welcome, samplehost::LANPreferenceHandoff* handoff) {
    const samplehost::Identity& identity = state.identity();
    // The session keeps references to the connection, the report and the feeds, all of which
    // outlive run().
    samplehost::LinkSession session(connection, report, script, video);
    session.setWelcomeMessages(std::move(welcome));
    session.setLANPreference(handoff);
    // Pings go unanswered only when --no-pong was given.
    session.setAnswersPings(!options.noPong);
    if (options.cameraFrames) session.setCameraFrameFolder(*options.cameraFrames);
    session.setSilentAfter(options.silentAfter);
    session.setWindows(windows);
    // A missing or unreadable key aborts the link before the session runs.
    if (options.secureLogin) {
        auto key = state.secret(kSecureLoginKeyFile);
        if (!key) {
            complain(key.error());
            return false;
        }
        // Upper case on purpose: the receiver must echo it unchanged.
        session.setSecureLogin(slate::uuid::upper(identity.host), key->view());
    }
    std::unique_ptr<samplehost::RemotePairingHost> remotePairing;
    if (options.remotePairing) {
        // Only the LAN path passes a handshake; a remote link passes null.
        if (!handshake) {
            complain("remote pairing needs a LAN link (--connect HOST:PORT)");
            return false;
        }
        auto host = samplehost::RemotePairingHost::create(state, *handshake, options.remotePairAnswer,
                                                          options.featureAccess);
        if (!host) {
            complain("remote pairing: " + host.error());
            return false;
        }
        remotePairing = std::move(*host);
        // The pairing report is placed in the report before the run, and RemotePairingHost is
        // handed to the session by raw pointer, so the unique_ptr must outlive run().
        report.remotePairing = remotePairing->report();
        session.setRemotePairing(remotePairing.get());
    }
    // Declared in this scope because the session holds a pointer to it for the length of run().
    std::optional<samplehost::ToneFeed> tone;
    if (options.tone) {
        tone.emplace(*options.tone);
        session.setTone(&*tone);
    }
    session.run(std::chrono::duration<double>(options.seconds));
    // The connection is closed here, after the session returns, for both LAN and remote
    // transports.
    connection.close();
    if (script) {
        report.script = script->report();
        // A failed script makes the link fail even though the session ran to its end.
        if (script->failed()) {
            complain("script failed: " + report.script.value("failure", std::string()));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Bad options exit with the usage code before any signal handler or state is set up.
    auto options = samplehost::parseOptions(argc, argv);
    if (!options) {
        complain(options.error());
        return kExitUsage;
    }
    if (options->help) {
        std::cout << samplehost::usage();
        return kExitOK;
    }
    // A stopped run still writes its report.
    samplehost::installStopSignals();

    // Script, window list and video are all loaded before the host state is opened, so a bad input
    // file exits with code 2 and writes no report.
    std::optional<samplehost::ScriptRunner> script;
    if (options->script) {
        auto steps = samplehost::loadScript(*options->script);
        if (!steps) {
            complain(steps.error());
            return kExitUsage;
        }
        script.emplace(std::move(*steps));
    }

    std::optional<samplehost::WindowHost> windows;
    if (options->windows) {
        auto loaded = samplehost::WindowHost::load(*options->windows, options->displayMode);
        if (!loaded) {
            complain(loaded.error());
            return kExitUsage;
        }
        windows.emplace(std::move(*loaded));
    }

    std::optional<samplehost::VideoFeed> video;
    if (options->video) {
        auto feed = samplehost::VideoFeed::open(*options->video, options->fps);
        if (!feed) {
            complain(feed.error());
            return kExitUsage;
        }
        video.emplace(std::move(*feed));
        // Send times are kept only when there is a file to write them to at the end.
        if (options->sendTimes) video->keepSendTimes();
    }

    samplehost::Report report;
    bool ok = true;
    // A state failure still falls through to the report writing below, with the reason in the
    // handshake field.
    auto state = samplehost::HostState::open(*options->stateDir, options->name, options->os);
    if (!state) {
        report.handshake = "state: " + state.error();
        complain(state.error());
        ok = false;
    } else {
        // Each step below runs only while nothing has failed, in this order: relay, codes, lanip,
        // remote, connect.
        if (options->invitationRelay) {
            auto saved =
                state->saveInvitationRelay({options->invitationRelay->host, options->invitationRelay->port});
            if (!saved) {
                complain(saved.error());
                ok = false;
            }
        }
        if (ok && options->printPairingCode) {
            auto code = state->newPairingCode(wallMs());
            if (!code) {
                complain(code.error());
                ok = false;
            } else {
                std::cout << *code << std::endl;
            }
        }
        if (ok && options->printSecureLoginCode) {
            auto key = state->secret(kSecureLoginKeyFile);
            if (!key) {
                complain(key.error());
                ok = false;
            } else {
                std::cout << samplehost::secureLoginCode(state->identity().host, key->view()) << std::endl;
            }
        }
        if (ok && options->printRelayCode) {
            auto invitation = samplehost::hostInvitation(*state);
            if (!invitation) {
                complain(invitation.error());
                ok = false;
            } else {
                std::string code = invitation->encodedCode();
                std::cout << code << std::endl;
                // The printed relay code is wiped from memory as soon as it is written.
                slate::crypto::wipe(code.data(), code.size());
            }
        }
        if (ok && options->lanipListen) {
            auto answer = samplehost::parseLanIPAnswer(options->lanipAnswer);
            if (!answer) {
                complain(answer.error());
                // A bad lanip answer returns at once, skipping the send-times and report writing
                // at the end.
                return kExitUsage;
            }
            // Serves LAN IP pairing for --seconds before the later steps run.
            if (auto served = samplehost::serveLanIPPairing(*state, *options->lanipListen, *answer, options->seconds);
                !served) {
                complain("lanip: " + served.error());
                ok = false;
            }
        }
        // With both --remote-invitation and --connect given, the remote run comes first and the
        // LAN dial follows only if it succeeded.
        if (ok && options->remoteInvitation) {
            ok = remoteAndRun(*options, *state, script ? &*script : nullptr, video ? &*video : nullptr,
                              windows ? &*windows : nullptr, report);
        }
        if (ok && options->connect) {
            ok = connectAndRun(*options, *state, script ? &*script : nullptr, video ? &*video : nullptr,
                               windows ? &*windows : nullptr, report);
        }
    }
    // Fills the script report when no link ran, such as after a failed handshake, so the report
    // always has it.
    if (script && report.script.is_null()) report.script = script->report();
    // Send times are written even when the run failed.
    if (video && options->sendTimes) {
        if (auto written = video->writeSendTimes(*options->sendTimes); !written) {
            complain(written.error());
            ok = false;
        }
    }

    if (const int signal = samplehost::stopSignal(); signal != 0)
        complain("stopped by signal " + std::to_string(signal));
    // The report is written last, after a stop signal too, since the installed handlers let the
    // run end normally.
    if (options->report) {
        if (auto written = samplehost::writeReport(*options->report, report); !written) {
            complain(written.error());
            ok = false;
        }
    }
    return ok ? kExitOK : kExitFailed;
}
