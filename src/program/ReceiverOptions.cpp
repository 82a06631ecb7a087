/*
 * Turns the receiver's argv into a ReceiverOptions value or a one-line error message, and builds
 * the usage text from the same option table. parseReceiverOptions reads the arguments one at a
 * time through CommandLine: each known name takes a bare flag or a value, and each value is
 * checked on its own. Once every argument is read, the combinations of options are checked, so the
 * options may come in any order. The first error returns at once, and nothing after it is read. A
 * pairing code is copied out of argv and then blanked there.
 */
#include "ReceiverOptions.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/CommandLine.h"
#include "platform/HttpClient.h"
#include "platform/ProgramUsage.h"

namespace slate::program {
namespace {

// Blanks an argument in place, so /proc/<pid>/cmdline no longer shows it.
void scrub(char* text) {
    // Writes 'x' over every byte before the terminator, so the argument keeps its length and stays
    // terminated. An empty text is left as it is.
    std::memset(text, 'x', std::strlen(text));
}

// Every option of the program, in the order the usage lists them; the
// README's table of the receiver lists the same ones.
constexpr OptionHelp kOptions[] = {
    {"--data-dir DIR", "keep settings, pairings and diagnostics in DIR"},
    {"--port N", "listen for hosts on TCP port N (default 9000)"},
    {"--window",
     "show the receiver screen in a window (the default when a display is available); fail when none can be "
     "opened"},
    {"--headless", "run without a window; status texts go to standard output"},
    {"--mouse-as-finger",
     "the window's mouse acts as a finger (press, drag, long press) instead of the host's pointer; F2 "
     "switches it"},
    {"--screenshot FILE",
     "when the program stops, write the window's last content to FILE as PNG (needs the window)"},
    {"--pair-code CODE", "take a LAN pairing code (\"QLLAN1.\" ...) as if scanned, and select that computer"},
    {"--dump-frames DIR",
     "write decoded pictures to DIR as PNG files: the first one and every Nth (frame-00000001.png, "
     "frame-00000030.png, ...)"},
    {"--dump-every N", "with --dump-frames, write every Nth picture (default 30)"},
    {"--frame-timing FILE",
     "at exit, write one CSV line per shown picture: the host payload's number and size, and when its last "
     "byte arrived, its decode started and ended and it was presented (seconds of CLOCK_MONOTONIC)"},
    {"--lang CODE",
     "the preferred languages, most preferred first, as language codes separated by commas (zh-Hans,en); "
     "default from LANG"},
    {"--list-computers",
     "print the rows of the computers list, one a line, as the window shows them: the identifier --select "
     "takes, LAN or saved, the name and the caption (its two lines joined by \" | \"), and exit"},
    {"--select ID",
     "select that LAN pairing or saved computer before running (an unknown ID is an error and changes "
     "nothing)"},
    {"--scan-image FILE",
     "show the pairing scanner the QR code in FILE (PNG or JPEG) as if the camera saw it; its alerts print "
     "on standard output and are answered with their first button; a LAN computer added this way is "
     "selected"},
    {"--info FILE",
     "read the program's switches from FILE, a JSON object (default: Info.json beside the program, which the "
     "build writes with the version and build number); \"FirstFrameAnalyticsBaseURL\" turns the first-frame "
     "report on"},
    {"--print-hud",
     "print each connection HUD caption the screen receives as \"hud: ...\" (needs the window; the HUD shows "
     "when the setting showConnectionInformationHUD is on)"},
    {"--audio-queue",
     "play the host's sound through the audio-queue output with clock-drift correction instead of the "
     "engine's player"},
    {"--camera-device NODE",
     "the V4L2 device the tablet camera preview captures from (default /dev/video0; the front lens, and the "
     "back one too unless --back-camera-device names another)"},
    {"--back-camera-device NODE", "the V4L2 device of the back lens"},
    {"--synthetic-camera",
     "the tablet camera preview sends a drawn moving pattern with a frame counter instead of a camera's "
     "pictures"},
    {"--microphone NAME",
     "capture from the SDL capture device NAME (default: the system's default microphone)"},
    {"--account-service URL",
     "the product account service, an https URL (default: the info file's \"ProductAccountServiceURL\"; "
     "without one the account screen says so)"},
    {"--account-ca FILE",
     "trust the certificate authorities in FILE (PEM) for the account service instead of the system's"},
    {"--show-account", "open the account screen at launch (needs the window)"},
    {"--page-opener PROGRAM",
     "the program that opens the official web site's pages, started with the address as its one argument "
     "(default xdg-open)"},
    {"--signing-profile FILE",
     "the installation profile whose signing expiry the usage guide shows (default: embedded.mobileprovision "
     "beside the program)"},
    {"--wake ID",
     "send one Wake-on-LAN round to that LAN pairing or saved computer from its saved wake record, print "
     "what was sent, and exit (1 when nothing could be sent)"},
    {"--wake-interface NAME", "the Wi-Fi interface wake packets leave from (default en0)"},
    {"--wake-broadcast",
     "also send wake packets to each target's subnet broadcast address, before its own address"},
    {"--relay-ca FILE",
     "also trust the certificate authorities in FILE (PEM) for the relay of saved computers (the relay's "
     "host and ports come from the computer's invitation and the info file's \"P2PSignalingPort\")"},
    {"--version", "print the version and exit"},
};

}  // namespace

// The usage lists the options in kOptions' order, so a new option is added both to that table and
// to the parser below.
std::string usage() {
    return usageText("receiver", kOptions);
}

// Any value the command line does not give keeps the default set in ReceiverOptions, such as port
// 9000, dumpEvery 30 and wakeInterface "en0".
std::expected<ReceiverOptions, std::string> parseReceiverOptions(int argc, char** argv) {
    ReceiverOptions options;
    // dumpEvery has a default of 30, so its value alone cannot tell whether --dump-every was
    // given; this flag records that for the check after the loop.
    bool dumpEveryGiven = false;
    CommandLine args(argc, argv);
    while (args.next()) {
        const std::string& arg = args.name();

        // Returning here skips the rest of the line and the combination checks, so an argument
        // after --help is never looked at. Options read before it are still set in the returned
        // value.
        if (asksForHelp(arg)) {
            // The usage answers whatever else the line holds.
            options.help = true;
            return options;
        }
        // The two flags share one branch, and the conditional picks which field is set to true. An
        // error from args.flag() is passed on unchanged.
        if (arg == "--version" || arg == "--headless") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            (arg == "--version" ? options.version : options.headless) = true;
        } else if (arg == "--window") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.window = true;
        } else if (arg == "--mouse-as-finger") {
            options.mouseAsFinger = true;
        } else if (arg == "--print-hud") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.printHUD = true;
        } else if (arg == "--screenshot") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // An empty value is refused here, so an empty file name never reaches the code that
            // writes at exit.
            if (v->empty()) return std::unexpected("--screenshot wants a file");
            options.screenshot = *v;
        } else if (arg == "--data-dir") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            options.dataDir = *v;
        } else if (arg == "--port") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            unsigned port = 0;
            // The whole text must parse as an unsigned number. For example, "8080" gives 8080;
            // "80x" stops early and fails the end check; "-1" fails to parse; "70000" parses but
            // is above 65535; and "0" is refused.
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), port);
            if (v->empty() || error != std::errc() || end != v->data() + v->size() || port == 0 ||
                port > 65535) {
                return std::unexpected("--port wants a number from 1 to 65535, got \"" + *v + "\"");
            }
            // The range check above makes this narrowing lossless.
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--dump-frames") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--dump-frames wants a folder");
            options.dumpFrames = *v;
        } else if (arg == "--frame-timing") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--frame-timing wants a file");
            options.frameTiming = *v;
        } else if (arg == "--dump-every") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            std::uint64_t every = 0;
            // Parsed the same way as the port, but into 64 bits with no upper limit. For example,
            // "30" gives 30, while "0" or "3.5" is refused.
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), every);
            if (v->empty() || error != std::errc() || end != v->data() + v->size() || every == 0) {
                return std::unexpected("--dump-every wants a whole number of at least 1, got \"" + *v +
                                       "\"");
            }
            options.dumpEvery = every;
            // Read after the loop to reject --dump-every without --dump-frames.
            dumpEveryGiven = true;
        } else if (arg == "--info") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            options.info = *v;
        } else if (arg == "--lang") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            options.lang = *v;
        } else if (arg == "--audio-queue") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.audioQueue = true;
        } else if (arg == "--camera-device" || arg == "--back-camera-device") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // The message names whichever of the two options was given.
            if (v->empty()) return std::unexpected(std::string(arg) + " wants a device node");
            if (arg == "--camera-device") {
                options.cameraDevice = *v;
            } else {
                options.backCameraDevice = *v;
            }
        } else if (arg == "--synthetic-camera") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.syntheticCamera = true;
        } else if (arg == "--microphone") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--microphone wants a capture device's name");
            options.microphone = *v;
        } else if (arg == "--list-computers") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.listComputers = true;
        } else if (arg == "--select") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--select wants a computer's identifier");
            options.select = *v;
        } else if (arg == "--wake") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--wake wants a computer's identifier");
            options.wake = *v;
        } else if (arg == "--wake-interface") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // The name must be non-empty, shorter than 16 bytes (Linux's IFNAMSIZ counts the
            // terminator) and free of '/'. For example, "wlan0" passes, while "eth/0" or a
            // 16-character name is refused.
            if (v->empty() || v->size() >= 16 || v->find('/') != std::string::npos)
                return std::unexpected("--wake-interface wants an interface name, got \"" + *v + "\"");
            options.wakeInterface = *v;
        } else if (arg == "--wake-broadcast") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.wakeBroadcast = true;
        } else if (arg == "--scan-image") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--scan-image wants an image file");
            // Only emptiness is checked here; whether the file exists or holds an image is left to
            // its user.
            options.scanImage = std::filesystem::path(*v);
        } else if (arg == "--account-service") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // Only an https URL is taken, so a plain http address fails at parse time rather than
            // later.
            if (!slate::http::isHttpsUrl(*v)) return std::unexpected("--account-service wants an https URL");
            options.accountService = *v;
        } else if (arg == "--account-ca") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--account-ca wants a file");
            // Whether this file goes with an account service is checked after the loop, because
            // --account-service may come later on the line.
            options.accountCA = std::filesystem::path(*v);
        } else if (arg == "--relay-ca") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--relay-ca wants a file");
            options.relayCA = std::filesystem::path(*v);
        } else if (arg == "--page-opener") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // A value that begins with '-' is refused, so an option name cannot be taken as the
            // program to start.
            if (v->empty() || v->front() == '-') return std::unexpected("--page-opener wants a program");
            options.pageOpener = *v;
        } else if (arg == "--signing-profile") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--signing-profile wants a file");
            options.signingProfile = std::filesystem::path(*v);
        } else if (arg == "--show-account") {
            if (auto ok = args.flag(); !ok) return std::unexpected(ok.error());
            options.showAccount = true;
        } else if (arg == "--pair-code") {
            auto v = args.value();
            if (!v) return std::unexpected(v.error());
            // The code is copied into options before argv is blanked; in the reverse order the
            // copy would hold only 'x's.
            options.pairCode = *v;
            // In the "--pair-code=CODE" form, blanking starts after the "--pair-code=" prefix, so
            // only the code itself is overwritten. Otherwise the whole current argument is
            // blanked.
            if (args.hasInlineValue()) {
                scrub(args.current() + std::strlen("--pair-code="));
            } else {
                scrub(args.current());
            }
        } else {
            // Any name not matched above ends the parse, with the raw argument quoted in the
            // message.
            return std::unexpected("unexpected argument '" + std::string(args.current()) + "'");
        }
    }
    // The combination checks start here, once every argument is known. The first one that fails
    // decides the message.
    if (dumpEveryGiven && !options.dumpFrames) return std::unexpected("--dump-every needs --dump-frames DIR");
    // An explicit window demand and headless mode contradict each other, whichever comes first on
    // the line.
    if (options.window && options.headless)
        return std::unexpected("--window and --headless exclude each other");
    // The screenshot, the account screen and the HUD captions all need the window, so each is
    // refused together with --headless.
    if (options.screenshot && options.headless)
        return std::unexpected("--screenshot needs the window, not --headless");
    if (options.showAccount && options.headless)
        return std::unexpected("--show-account needs the window, not --headless");
    // The CA file only replaces the trust for the account service, so it means nothing without
    // that service.
    if (options.accountCA && !options.accountService)
        return std::unexpected("--account-ca needs --account-service URL");
    if (options.printHUD && options.headless)
        return std::unexpected("--print-hud needs the window, not --headless");
    // --select and --pair-code each choose a computer, so at most one may be given.
    if (options.select && options.pairCode) return std::unexpected("--select and --pair-code both choose a computer");
    // A scanned image chooses its own computer, so it cannot be combined with either way of
    // choosing one.
    if (options.scanImage && (options.select || options.pairCode))
        return std::unexpected("--scan-image chooses a computer itself: it takes neither --select nor --pair-code");
    // Listing only prints the computers, so a choice given with it would have no effect; it is
    // refused instead.
    if (options.listComputers && (options.select || options.pairCode)) {
        return std::unexpected("--list-computers changes nothing: it takes neither --select nor --pair-code");
    }
    // --wake exits after one round, so it refuses every other computer option, --list-computers
    // and --scan-image included.
    if (options.wake && (options.listComputers || options.select || options.pairCode || options.scanImage))
        return std::unexpected("--wake sends one round and exits: it takes no other computer option");
    // Reached only when every argument and every combination check passed.
    return options;
}

}  // namespace slate::program
