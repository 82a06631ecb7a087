/*
 * Parses the test relay's command line into Options and builds its usage text from the same option
 * table. Parsing returns the first problem as error text instead of exiting, and help is a flag in
 * the result rather than an early return. Values are taken verbatim except --metering-reply, which
 * is unescaped. Numbers must be whole, in range and free of surrounding text. --cert and --key are
 * required unless help was asked for, and --fragment excludes --coalesce.
 */
#include "Options.h"

#include <charconv>
#include <string_view>

#include "platform/ProgramUsage.h"

namespace testrelay {

namespace {

// Every option of the test relay, in the order the usage lists them; the
// README's table of the test relay lists the same ones.
constexpr slate::OptionHelp kOptions[] = {
    {"--cert FILE", "the PEM certificate chain it serves", true},
    {"--key FILE", "the PEM key of that certificate", true},
    {"--bind ADDRESS", "listening address (default 127.0.0.1)"},
    {"--port N", "media port (default: any free port)"},
    {"--signal-port N", "signalling port (default: any free port)"},
    {"--transcript FILE", "JSON lines: hellos, ready lines, forwarded byte counts, knob actions, closes"},
    {"--inspect-invitation FILE",
     "with --transcript: open the media room of the invitation code in FILE (read when the room pairs) and "
     "write each relay upgrade fence, resume and control record with its sequence and the data and control "
     "records before it (\"upgrade-record\")"},
    {"--target mac|ipad", "the role whose incoming bytes the knobs below act on (default ipad)"},
    {"--ready-delay S", "send the ready line S seconds after the pair is complete"},
    {"--no-ready", "never send the ready line"},
    {"--ready-line TEXT", "send the target TEXT and a line feed instead of READY"},
    {"--fragment", "one byte per write"},
    {"--coalesce", "hold the ready line until the peer's first bytes and forward in bursts"},
    {"--flip-record N", "flip the first ciphertext byte of record N (0: authentication record)"},
    {"--inject-record N", "insert a forged record before record N"},
    {"--drop-mid-record N", "end both connections halfway through record N"},
    {"--close-after N", "end both connections after N forwarded bytes"},
    {"--grants FILE",
     "usage side connections (hello role \"billing\" with room, billing_connection, billing_grant): the "
     "grants the test account service issued (its --grant-file); a billing hello whose grant is not listed "
     "is refused"},
    {"--metering-delay S", "answer a billing hello S seconds after it"},
    {"--metering-reply TEXT", "answer TEXT instead of METERING and a line feed (\\n: line feed)"},
    {"--metering-chunk N", "write the answer N bytes at a time, 50 ms apart"},
};

constexpr const char* kNotes =
    "A relay for tests and demonstrations: TLS on two ports (media and signalling), one\n"
    "hello line per connection, the two roles of a room paired, \"READY\\n\" to both, then\n"
    "bytes piped both ways. Prints \"testrelay listening media=PORT signal=PORT\" when ready.\n"
    "SIGUSR1 ends both connections of every signalling room paired at that moment.\n";

}  // namespace

std::string usage() {
    return slate::usageText("testrelay", kOptions, kNotes);
}

namespace {

// The whole text must be the number: from_chars accepts no leading space or plus sign, so "12x"
// and " 12" fail. So do 70000 for a uint16_t and -1 for an unsigned type. The message names the
// option, e.g. "--port: not a number: abc".
template <class T>
std::expected<T, std::string> number(std::string_view name, std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(std::string(name) + ": not a number: " + std::string(text));
    }
    return value;
}

// "\n" becomes a line feed and "\\" a backslash; other text stays.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a backslash followed by n or by another backslash is replaced. A backslash before
        // any other character, or one at the very end, is copied unchanged; A, backslash, n, B
        // becomes A, a line feed, B.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out.push_back(text[++i] == 'n' ? '\n' : '\\');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::expected<Options, std::string> parseOptions(int argc, char** argv) {
    Options options;
    bool haveCertificate = false, haveKey = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns the next argument and moves i past it. At the end of argv it reports which
        // option lacks its value.
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (i + 1 >= argc) return std::unexpected(std::string(arg) + " needs a value");
            return std::string_view(argv[++i]);
        };
// Both macros return from parseOptions itself on an error. Inside TESTRELAY_VALUE the value is
// named v, which the target statement uses.
#define TESTRELAY_VALUE(target)          \
    do {                                 \
        auto v = value();                \
        if (!v) return std::unexpected(v.error()); \
        target;                          \
    } while (0)
// arg, the option's own name, goes into number's error message.
#define TESTRELAY_NUMBER(T, field)                         \
    do {                                                   \
        auto v = value();                                  \
        if (!v) return std::unexpected(v.error());         \
        auto n = number<T>(arg, *v);                       \
        if (!n) return std::unexpected(n.error());         \
        field = *n;                                        \
    } while (0)
        // Help is only recorded, so later arguments are still parsed and an unknown one still
        // fails. The required-option check after the loop is skipped when help is set.
        if (slate::asksForHelp(arg)) {
            options.help = true;
        } else if (arg == "--cert") {
            TESTRELAY_VALUE(options.certificate = std::string(*v));
            haveCertificate = true;
        } else if (arg == "--key") {
            TESTRELAY_VALUE(options.key = std::string(*v));
            haveKey = true;
        } else if (arg == "--bind") {
            TESTRELAY_VALUE(options.bind = std::string(*v));
        } else if (arg == "--port") {
            // Both ports are parsed as uint16_t, so anything above 65535 is refused.
            TESTRELAY_NUMBER(std::uint16_t, options.mediaPort);
        } else if (arg == "--signal-port") {
            TESTRELAY_NUMBER(std::uint16_t, options.signalPort);
        } else if (arg == "--transcript") {
            TESTRELAY_VALUE(options.transcript = std::string(*v));
        } else if (arg == "--inspect-invitation") {
            TESTRELAY_VALUE(options.inspectInvitation = std::string(*v));
        } else if (arg == "--target") {
            TESTRELAY_VALUE(options.target = std::string(*v));
            // The role is checked here, so a wrong value is refused before any later option is
            // read.
            if (options.target != "mac" && options.target != "ipad") {
                return std::unexpected("--target: mac or ipad");
            }
        } else if (arg == "--ready-delay") {
            TESTRELAY_NUMBER(double, options.readyDelay);
        } else if (arg == "--no-ready") {
            options.noReady = true;
        } else if (arg == "--ready-line") {
            // The line is taken literally, unlike --metering-reply, so a typed backslash-n stays
            // two characters.
            TESTRELAY_VALUE(options.readyLine = std::string(*v));
        } else if (arg == "--fragment") {
            options.fragment = true;
        } else if (arg == "--coalesce") {
            options.coalesce = true;
        } else if (arg == "--flip-record") {
            TESTRELAY_NUMBER(std::uint64_t, options.flipRecord);
        } else if (arg == "--inject-record") {
            TESTRELAY_NUMBER(std::uint64_t, options.injectRecord);
        } else if (arg == "--drop-mid-record") {
            TESTRELAY_NUMBER(std::uint64_t, options.dropMidRecord);
        } else if (arg == "--close-after") {
            TESTRELAY_NUMBER(std::uint64_t, options.closeAfter);
        } else if (arg == "--grants") {
            TESTRELAY_VALUE(options.grants = std::string(*v));
        } else if (arg == "--metering-delay") {
            TESTRELAY_NUMBER(double, options.meteringDelay);
        } else if (arg == "--metering-reply") {
            // Unescaped so that a reply can hold line feeds, e.g. a TEXT of METERING followed by
            // backslash-n.
            TESTRELAY_VALUE(options.meteringReply = unescape(*v));
        } else if (arg == "--metering-chunk") {
            TESTRELAY_NUMBER(std::size_t, options.meteringChunk);
        } else {
            return std::unexpected("unknown option " + std::string(arg));
        }
#undef TESTRELAY_VALUE
#undef TESTRELAY_NUMBER
    }
    // This is checked after the loop, so --cert and --key may come anywhere on the line.
    if (!options.help && (!haveCertificate || !haveKey)) return std::unexpected("--cert and --key are required");
    // Fragmenting and coalescing are contradictory write modes, so asking for both is an error
    // rather than one silently winning.
    if (options.fragment && options.coalesce) return std::unexpected("--fragment and --coalesce exclude each other");
    return options;
}

}  // namespace testrelay
