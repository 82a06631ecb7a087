/*
 * Turns the sample host's command line into an Options value and supplies its usage text.
 * parseOptions reads the arguments one at a time through slate::CommandLine, checks each value as
 * soon as its option is seen, and returns the first problem as an error string. Only after every
 * argument is read does it check how options depend on or exclude each other. parseEndpoint splits
 * HOST:PORT and [ADDRESS]:PORT and is shared by --connect, --lanip-listen, --invitation-relay and
 * --lan-preference. usage() joins the option table and the notes below into the help text.
 */
#include "Options.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "pairing/RelayInvitation.h"
#include "platform/CommandLine.h"
#include "platform/ProgramUsage.h"

namespace samplehost {

namespace {

// Every option of the sample host, in the order the usage lists them; the
// README's table of the sample host lists the same ones.
constexpr slate::OptionHelp kOptions[] = {
    {"--state DIR", "keep this host's identity and pairing key in DIR", true},
    {"--print-pairing-code", "print a fresh LAN pairing code (valid for two minutes)"},
    {"--connect HOST:PORT", "dial the receiver, pair, and keep the host link up"},
    {"--connect-wait SECONDS",
     "with --connect: print \"dialing HOST:PORT\" and dial again while the address refuses the connection, "
     "for up to SECONDS (the receiver may still be starting)"},
    {"--seconds N", "how long to keep the link up (default 5)"},
    {"--name NAME", "display name of this host (saved with the identity)"},
    {"--os macos|windows", "operating system this host reports (saved with the identity)"},
    {"--report FILE",
     "write a JSON report of the run to FILE at exit, also when SIGINT or SIGTERM stops the run"},
    {"--script FILE",
     "run FILE's JSON lines once the session is up (after \"welcome\"); the line formats are listed below"},
    {"--video FILE",
     "once the session is up, send FILE (an H.264 Annex B stream) one access unit per host link frame, "
     "looping; a \"kf\" request skips ahead to the next IDR picture"},
    {"--fps N", "access units per second for --video (default 30)"},
    {"--send-times FILE",
     "with --video, write one CSV line per access unit sent at exit: its number, size and send time (seconds "
     "of CLOCK_MONOTONIC), to join with the receiver's --frame-timing"},
    {"--tone HZ",
     "announce host audio and, while the receiver asks for the speaker (\"legacyMedia\"), send a sine of HZ "
     "(1 to 12000) as \"LAV1\" speaker packets: 24000 Hz, 16-bit, a quarter of full scale, 20 ms per packet"},
    {"--camera-frames DIR",
     "save the JPEG of every tablet camera frame received (\"IPC1\") in DIR as camera-000001.jpg, "
     "camera-000002.jpg, ..."},
    {"--windows FILE",
     "once the session is up, announce side tools, an extended display and window transfer; answer each "
     "window-list request with FILE's JSON array of {\"id\", \"app\", \"title\"} and each move request with "
     "a result naming the window; each \"id\" must be a lower-case UUID (the receiver refuses a list holding "
     "any other id, and then shows no windows)"},
    {"--display-mode MODE",
     "with --windows: the display starts in MODE, extend (default) or mirror; each \"sideDisplayMode\" "
     "request switches it at once"},
    {"--no-pong", "never answer the receiver's \"ping\" (its link checks then fail)"},
    {"--silent-after SECONDS",
     "from SECONDS after the session start (\"welcome\") send nothing at all (no keep-alive, video, pong or "
     "script), while the link stays open and is still read"},
    {"--print-secure-login-code",
     "print the \"SL1.\" code of this host's Windows sign-in key (made once, kept in the state folder)"},
    {"--secure-login",
     "once the session is up, open the sign-in channel with that key (\"secureLoginHello\"), check the "
     "receiver's proof, say the sign-in screen is locked and open the receiver's \"SL71\" records (each one "
     "that opens unlocks the sign-in screen again)"},
    {"--lanip-listen ADDRESS:PORT",
     "serve one pairing-by-address request there (the receiver dials port 9001), signed with this host's "
     "key"},
    {"--lanip-answer MODE",
     "approve (default), refuse (close), silent (hold --seconds), short (4 length bytes, then close), "
     "length0 or length16385"},
    {"--remote-pairing ANSWER",
     "state this host's remote identity (the relay invitation kept in the state folder) once the session is "
     "up, and answer \"remotePairRequest\" with a grant that seals it; prints the check code. ANSWER: grant "
     "(default behaviour), confirm (ask for the code comparison first), tamper-signature, wrong-room, "
     "stale-request, unbound-grant, deny, deny-first (refuse the first request, grant the next) or silent"},
    {"--feature-access MODE",
     "how \"featureAccess\" states the identity: bound (default, proven under the LAN session), unbound (an "
     "old host), bound-then-foreign (then an unbound one with another identity) or off"},
    {"--invitation-relay HOST:PORT",
     "the relay the host's remote invitation names (a host name or IPv4 address and the relay's media port), "
     "kept in the state folder for every later run (default 127.0.0.1:9443); --remote-pairing grants it"},
    {"--print-relay-code",
     "print the \"LF1.\" code of the host's remote invitation (the relay it names and the room key kept in "
     "the state folder), for --remote-invitation once the receiver was granted it"},
    {"--remote-invitation FILE",
     "play the host end of a remote session through the relay that the invitation code in FILE names: "
     "signalling, the relay chosen and acknowledged, then the host link as on the LAN"},
    {"--relay-ca FILE", "with --remote-invitation: trust this certificate authority for the relay too"},
    {"--signal-port N", "with --remote-invitation: the relay's signalling port (default 9444)"},
    {"--relay-only",
     "with --remote-invitation: make no direct attempt, so the session runs on the relay (with "
     "--relay-upgrade only the session's own attempt; the upgrade's probe sessions still try)"},
    {"--multi-socket-probe",
     "with --remote-invitation: offer the multi-socket UDP punch, which a relay upgrade's multi-socket probe "
     "sessions run"},
    {"--extra-candidates",
     "with --remote-invitation: each direct attempt also signals, before its own candidates, one candidate of "
     "each kind a stock host gathers besides IPv4 UDP ones (an IPv6 host, a TCP host, a relay, a \".local\" "
     "host name, a component-2 one), leading nowhere"},
    {"--lan-preference HOST:PORT",
     "with --remote-invitation: when the receiver offers the local route (\"lanPreferenceNonce\" in its "
     "\"hello\"), dial it at HOST:PORT with a route probe, commit the route, end the remote session and "
     "carry on over an ordinary LAN link"},
    {"--lan-preference-hold",
     "with --lan-preference: commit the route but stay on the remote session (the receiver's reservation "
     "then runs out)"},
    {"--lan-preference-no-redial",
     "with --lan-preference: commit the route and end the remote session, but never dial the LAN; the remote "
     "session is opened again"},
    {"--relay-upgrade",
     "with --remote-invitation: offer the relay upgrade and coordinate it, moving a relayed session to a "
     "direct path when one opens"},
    {"--upgrade-abort PHASE",
     "with --relay-upgrade: abandon the first attempt when it reaches PHASE (probing, ready, fencing), so "
     "the session stays on the relay"},
};

// Free text shown after the option list. The parser checks none of it, so editing it changes only
// the help output, and the script rules and exit statuses it states must stay in step with how the
// program actually behaves.
constexpr const char* kNotes =
    "Script lines (--script):\n"
    "  {\"after\": S, \"send\": {...}}          send that control message\n"
    "  {\"after\": S, \"sendBase64\": \"..\"}     send those bytes as one payload\n"
    "  {\"after\": S, \"sendRawBase64\": \"..\"}  write those bytes bare, with no frame length\n"
    "  {\"expect\": \"TYPE\", \"within\": S}      fail unless the receiver sends a control\n"
    "                                       message of TYPE in time\n"
    "\"after\" (default 0) counts from the end of the previous line (the first line: from\n"
    "the session start); \"within\" (default 5) from when the line is reached, and a\n"
    "message that arrived earlier but after the previous expectation counts. The link\n"
    "stays up for --seconds or until the script ends, whichever is later; the script\n"
    "waits at most 10 s for the receiver's \"hello\".\n"
    "\n"
    "Exit status: 0 when the handshake succeeded (or only a code was printed) and the\n"
    "script, if any, completed; 1 when one of them failed or the report could not be\n"
    "written; 2 for bad options or an unreadable script or video file.\n";

}  // namespace

// The help text is built from the program name, kOptions in table order, and kNotes.
std::string usage() {
    return slate::usageText("samplehost", kOptions, kNotes);
}

// Accepts two forms. A bracketed address: "[::1]:9000" gives host "::1" and port 9000. Otherwise
// exactly one colon: "example:9000" gives host "example". A bare IPv6 address such as "::1:9000"
// has several colons and is refused. The error texts name --connect. --lan-preference and
// --invitation-relay replace them with their own messages; --connect and --lanip-listen pass them
// on.
std::expected<Endpoint, std::string> parseEndpoint(const std::string& text) {
    std::string host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // "[::1]" with nothing after the bracket, and "[::1]x", both fail here. "[::1]:" passes
        // this check, but its empty port is refused further down.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::unexpected("--connect wants [ADDRESS]:PORT for IPv6, got \"" + text + "\"");
        }
        // Drops both brackets. "[]:80" yields an empty host, which the range check below refuses.
        host = text.substr(1, close - 1);
        // port views the caller's string, which stays alive for the whole call.
        port = std::string_view(text).substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Comparing the last colon with the first makes sure there is exactly one colon.
        if (colon == std::string::npos || text.find(':') != colon) {
            return std::unexpected("--connect wants HOST:PORT, got \"" + text + "\"");
        }
        host = text.substr(0, colon);
        port = std::string_view(text).substr(colon + 1);
    }
    unsigned value = 0;
    // from_chars into an unsigned refuses a sign. A value too large for unsigned comes back as an
    // error rather than wrapping.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Also refuses trailing text such as "80x" (end stops short) and port 0. For example
    // "host:65536" parses but fails the upper bound.
    if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
        value == 0 || value > 65535) {
        return std::unexpected("--connect wants HOST:PORT with a port of 1 to 65535, got \"" + text + "\"");
    }
    // The range check above means the narrowing cast keeps the value unchanged.
    return Endpoint{host, static_cast<std::uint16_t>(value)};
}

// Options are checked one by one inside the loop, then checked together after it. When an option
// is repeated, the later value overwrites the earlier one.
std::expected<Options, std::string> parseOptions(int argc, char** argv) {
    Options options;
    // Tracked on its own so the check after the loop depends on whether --display-mode was given,
    // not on what options.displayMode holds.
    bool displayModeGiven = false;
    slate::CommandLine args(argc, argv);
    // Each branch either takes a value with args.value() or confirms a bare flag with args.flag().
    // The first error from either ends parsing.
    while (args.next()) {
        const std::string& arg = args.name();

        // Help does not stop the loop, so an unknown option after --help still fails. A help
        // request returns before the cross-option checks.
        if (slate::asksForHelp(arg)) {
            options.help = true;
        } else if (arg == "--windows") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            options.windows = *v;
        } else if (arg == "--display-mode") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // Only the exact lower-case words are accepted.
            if (*v != "mirror" && *v != "extend") {
                return std::unexpected("--display-mode wants mirror or extend, got \"" + *v + "\"");
            }
            options.displayMode = *v;
            displayModeGiven = true;
        } else if (arg == "--no-pong") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.noPong = true;
        } else if (arg == "--connect-wait") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            double seconds = -1;
            // from_chars for double also accepts "inf" and "nan", which isfinite then rules out.
            // The end check refuses suffixes such as "3s". Zero is allowed.
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), seconds);
            if (error != std::errc() || end != v->data() + v->size() || !std::isfinite(seconds) ||
                seconds < 0) {
                return std::unexpected("--connect-wait wants a number of seconds, got \"" + *v + "\"");
            }
            options.connectWait = seconds;
        } else if (arg == "--silent-after") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            double seconds = -1;
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), seconds);
            // Same rules as --connect-wait. "0" makes the session silent from the moment it
            // starts.
            if (error != std::errc() || end != v->data() + v->size() || !std::isfinite(seconds) || seconds < 0) {
                return std::unexpected("--silent-after wants a number of seconds, got \"" + *v + "\"");
            }
            options.silentAfter = seconds;
        } else if (arg == "--print-secure-login-code") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.printSecureLoginCode = true;
        } else if (arg == "--remote-pairing" || arg == "--feature-access") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            options.remotePairing = true;
            if (arg == "--remote-pairing") {
                auto answer = parseRemotePairAnswer(*v);
                if (!answer) return std::unexpected(answer.error());
                options.remotePairAnswer = *answer;
            } else {
                auto mode = parseFeatureAccessMode(*v);
                if (!mode) return std::unexpected(mode.error());
                options.featureAccess = *mode;
            }
        } else if (arg == "--invitation-relay") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            auto endpoint = parseEndpoint(*v);
            // The invitation holds a host name or dotted IPv4 address only.
            const slate::Bytes anyKey(slate::RelayInvitation::keyLength, 0);
            // Whether parseEndpoint or the invitation refuses the text, the user sees the same
            // --invitation-relay message.
            if (!endpoint || !slate::RelayInvitation::withKey(endpoint->host, endpoint->port, anyKey)) {
                return std::unexpected(
                    "--invitation-relay wants HOST:PORT with a host name or IPv4 address, got \"" + *v +
                    "\"");
            }
            options.invitationRelay = *endpoint;
        } else if (arg == "--print-relay-code") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.printRelayCode = true;
        } else if (arg == "--secure-login") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.secureLogin = true;
        } else if (arg == "--lanip-listen" || arg == "--lanip-answer") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (arg == "--lanip-answer") {
                // The answer mode is stored exactly as given. No value is checked here.
                options.lanipAnswer = *v;
            } else {
                auto endpoint = parseEndpoint(*v);
                if (!endpoint) return std::unexpected(endpoint.error());
                options.lanipListen = *endpoint;
            }
        } else if (arg == "--remote-invitation" || arg == "--relay-ca") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            (arg == "--relay-ca" ? options.relayCa : options.remoteInvitation) = std::filesystem::path(*v);
        } else if (arg == "--signal-port") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            unsigned port = 0;
            // Parsed directly rather than through parseEndpoint, since only a port is given.
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), port);
            if (error != std::errc() || end != v->data() + v->size() || port < 1 || port > 65535) {
                return std::unexpected("--signal-port wants a port of 1 to 65535, got \"" + *v + "\"");
            }
            // Every accepted port is nonzero, so the check after the loop treats signalPort as
            // given.
            options.signalPort = static_cast<std::uint16_t>(port);
        } else if (arg == "--relay-only") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.relayOnly = true;
        } else if (arg == "--multi-socket-probe") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.multiSocketProbe = true;
        } else if (arg == "--extra-candidates") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.extraCandidates = true;
        } else if (arg == "--lan-preference") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            auto endpoint = parseEndpoint(*v);
            if (!endpoint) return std::unexpected("--lan-preference wants HOST:PORT, got \"" + *v + "\"");
            options.lanPreference = *endpoint;
        } else if (arg == "--lan-preference-no-redial") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.lanPreferenceNoRedial = true;
        } else if (arg == "--lan-preference-hold") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.lanPreferenceHold = true;
        } else if (arg == "--relay-upgrade") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.relayUpgrade = true;
        } else if (arg == "--upgrade-abort") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // The phase names must match exactly; anything else is refused.
            if (*v != "probing" && *v != "ready" && *v != "fencing") {
                return std::unexpected("--upgrade-abort wants probing, ready or fencing, got \"" + *v + "\"");
            }
            options.upgradeAbort = *v;
        } else if (arg == "--print-pairing-code") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.printPairingCode = true;
        } else if (arg == "--state" || arg == "--report" || arg == "--connect" || arg == "--seconds" ||
                   arg == "--name" || arg == "--os" || arg == "--script" || arg == "--video" ||
                   arg == "--send-times" || arg == "--fps" || arg == "--tone" || arg == "--camera-frames") {
            // One shared value fetch serves every option in this list, then the branches below
            // tell them apart.
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (arg == "--state") {
                options.stateDir = *v;
            } else if (arg == "--report") {
                options.report = *v;
            } else if (arg == "--camera-frames") {
                options.cameraFrames = *v;
            } else if (arg == "--connect") {
                // An endpoint error here keeps the --connect wording from parseEndpoint.
                auto endpoint = parseEndpoint(*v);
                if (!endpoint) return std::unexpected(endpoint.error());
                options.connect = *endpoint;
            } else if (arg == "--seconds") {
                // Zero is accepted, and infinities are refused. How zero interacts with a script
                // is decided when the session runs.
                double seconds = -1;
                const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), seconds);
                if (error != std::errc() || end != v->data() + v->size() || !std::isfinite(seconds) ||
                    seconds < 0) {
                    return std::unexpected("--seconds wants a number of seconds, got \"" + *v + "\"");
                }
                options.seconds = seconds;
            } else if (arg == "--fps") {
                double fps = 0;
                const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), fps);
                // Fractional rates such as "29.97" are allowed within 1 to 240.
                if (error != std::errc() || end != v->data() + v->size() || !std::isfinite(fps) || fps < 1 ||
                    fps > 240) {
                    return std::unexpected("--fps wants a number from 1 to 240, got \"" + *v + "\"");
                }
                options.fps = fps;
            } else if (arg == "--tone") {
                double hz = 0;
                const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), hz);
                // The upper bound of 12000 is half the 24000 Hz sample rate the usage text gives
                // for the speaker packets.
                if (error != std::errc() || end != v->data() + v->size() || !std::isfinite(hz) || hz < 1 ||
                    hz > 12000) {
                    return std::unexpected("--tone wants a frequency from 1 to 12000 Hz, got \"" + *v + "\"");
                }
                options.tone = hz;
            } else if (arg == "--video") {
                options.video = *v;
            } else if (arg == "--send-times") {
                options.sendTimes = *v;
            } else if (arg == "--script") {
                options.script = *v;
            } else if (arg == "--name") {
                options.name = *v;
            } else {
                if (*v != "macos" && *v != "windows") {
                    return std::unexpected("--os wants macos or windows, got \"" + *v + "\"");
                }
                options.os = *v;
            }
        } else {
            // Anything not matched above, including a misspelt option, ends parsing here.
            return std::unexpected("unknown option \"" + arg + "\" (see --help)");
        }
    }
    // Returning before the checks below lets "--help" work alone, without --state.
    if (options.help) return options;
    // The state folder is required for every action, including the ones that only print a code.
    if (!options.stateDir) return std::unexpected("--state DIR is required");
    // A run uses either a LAN link or a remote session, never both.
    if (options.connect && options.remoteInvitation) {
        return std::unexpected("--connect and --remote-invitation exclude each other");
    }
    // A link means either a dialled LAN session or a remote session through the relay. The next
    // several checks accept either one, even where their messages name only --connect.
    const bool link = options.connect || options.remoteInvitation;
    if (options.script && !link) return std::unexpected("--script needs --connect HOST:PORT");
    // This uses the flag from the loop, so an explicit "--display-mode extend" without --windows
    // is refused too.
    if (displayModeGiven && !options.windows) return std::unexpected("--display-mode needs --windows FILE");
    if (options.video && !link) return std::unexpected("--video needs --connect HOST:PORT");
    // Send times are recorded per access unit, so they make no sense without a video.
    if (options.sendTimes && !options.video) return std::unexpected("--send-times needs --video FILE");
    if (options.secureLogin && !link) return std::unexpected("--secure-login needs --connect HOST:PORT");
    // Unlike the checks above, this one needs --connect itself; --remote-invitation alone does not
    // satisfy it.
    if (options.remotePairing && !options.connect) {
        return std::unexpected("--remote-pairing and --feature-access need --connect HOST:PORT");
    }
    if (options.upgradeAbort && !options.relayUpgrade) {
        return std::unexpected("--upgrade-abort needs --relay-upgrade");
    }
    // These options only shape the remote session, so any one of them given alone is refused.
    if ((options.relayCa || options.signalPort || options.relayOnly || options.multiSocketProbe ||
         options.extraCandidates || options.relayUpgrade) &&
        !options.remoteInvitation) {
        return std::unexpected(
            "--relay-ca, --signal-port, --relay-only, --multi-socket-probe, --extra-candidates and "
            "--relay-upgrade need --remote-invitation FILE");
    }
    // The LAN preference handoff only happens inside a remote session.
    if (options.lanPreference && !options.remoteInvitation)
        return std::unexpected("--lan-preference needs --remote-invitation FILE");
    // The hold and no-redial variants only change what --lan-preference does, so they need it.
    if ((options.lanPreferenceHold || options.lanPreferenceNoRedial) && !options.lanPreference)
        return std::unexpected("--lan-preference-hold and --lan-preference-no-redial need --lan-preference HOST:PORT");
    // One keeps the remote session and the other ends it, so they cannot be combined.
    if (options.lanPreferenceHold && options.lanPreferenceNoRedial)
        return std::unexpected("--lan-preference-hold and --lan-preference-no-redial exclude each other");
    // Only these options start an action. Options such as --tone, --windows or --name on their own
    // leave nothing to do.
    if (!options.printPairingCode && !link && !options.printSecureLoginCode && !options.lanipListen &&
        !options.invitationRelay && !options.printRelayCode) {
        return std::unexpected(
            "nothing to do: give --print-pairing-code, --print-secure-login-code, --print-relay-code, "
            "--invitation-relay HOST:PORT, --connect HOST:PORT or --lanip-listen ADDRESS:PORT");
    }
    // Every check passed, so the filled-in options go back to the caller.
    return options;
}

}  // namespace samplehost
