/*
 * Parses the receiver's command line into ReceiverOptions, or into one error message for the first
 * bad argument. Each argument is matched by name: "--name=value" is split into a name and an
 * inline value, and otherwise a value is taken from the next argument. A pair code is blanked in
 * argv as soon as it is read. Whether --dump-every has its --dump-frames is checked only after the
 * whole line is read.
 */
#include "ReceiverOptions.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace slate::program {
namespace {

// Blanks an argument in place, so /proc/<pid>/cmdline no longer shows it.
void scrub(char* text) {
    // The length is kept and only the characters are overwritten, so the argument still ends where
    // it did.
    std::memset(text, 'x', std::strlen(text));
}

}  // namespace

const char* const kUsage =
    "usage: receiver [--data-dir DIR] [--port N] [--headless] [--pair-code CODE]\n"
    "                [--dump-frames DIR [--dump-every N]] [--version]\n"
    "\n"
    "  --data-dir DIR     keep settings, pairings and diagnostics in DIR\n"
    "  --port N           listen for hosts on TCP port N (default 9000)\n"
    "  --headless         run without a window; status texts go to standard output\n"
    "  --pair-code CODE   take a LAN pairing code (\"QLLAN1.\" ...) as if scanned, and\n"
    "                     select that computer\n"
    "  --dump-frames DIR  write decoded pictures to DIR as PNG files: the first one and\n"
    "                     every Nth (frame-00000001.png, frame-00000030.png, ...)\n"
    "  --dump-every N     with --dump-frames, write every Nth picture (default 30)\n"
    "  --version          print the version and exit\n";

std::expected<ReceiverOptions, std::string> parseReceiverOptions(int argc, char** argv) {
    ReceiverOptions options;
    bool dumpEveryGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        // Only arguments starting with "--" are split, at their first '=': "--port=8080" gives the
        // name "--port" and the inline value "8080". A stray "x=y" is not split and is refused as
        // unexpected.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Without an inline value this consumes the next argument by advancing i, so the loop
        // skips it. A value is taken whatever it looks like: "--data-dir --port" uses "--port" as
        // the folder.
        const auto value = [&]() -> std::expected<std::string, std::string> {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= argc) return std::unexpected(arg + " needs a value");
            return std::string(argv[++i]);
        };
        // Refuses an inline value on a switch, such as "--headless=1".
        const auto flag = [&]() -> std::expected<void, std::string> {
            if (inlineValue) return std::unexpected(arg + " takes no value");
            return {};
        };

        if (arg == "--version" || arg == "--headless") {
            if (auto ok = flag(); !ok) return std::unexpected(ok.error());
            (arg == "--version" ? options.version : options.headless) = true;
        } else if (arg == "--data-dir") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.dataDir = *v;
        } else if (arg == "--port") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            unsigned port = 0;
            // The whole text must parse. "8080x" parses 8080 but stops before the 'x', so the end
            // check fails. "70000" parses but fails the range check. A sign or leading space stops
            // parsing at the start.
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), port);
            if (v->empty() || error != std::errc() || end != v->data() + v->size() || port == 0 ||
                port > 65535) {
                return std::unexpected("--port wants a number from 1 to 65535, got \"" + *v + "\"");
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--dump-frames") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected("--dump-frames wants a folder");
            options.dumpFrames = *v;
        } else if (arg == "--dump-every") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            std::uint64_t every = 0;
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), every);
            if (v->empty() || error != std::errc() || end != v->data() + v->size() || every == 0) {
                return std::unexpected("--dump-every wants a whole number of at least 1, got \"" + *v +
                                       "\"");
            }
            options.dumpEvery = every;
            dumpEveryGiven = true;
        } else if (arg == "--pair-code") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.pairCode = *v;
            if (inlineValue) {
                // With "--pair-code=CODE" only the text after '=' is blanked, and the option name
                // stays readable. In the other form, value() has already moved i onto the code's
                // own argument.
                scrub(argv[i] + std::strlen("--pair-code="));
            } else {
                scrub(argv[i]);
            }
        } else {
            // Shows the argument exactly as given, with any "=value", not the split name.
            return std::unexpected("unexpected argument '" + std::string(argv[i]) + "'");
        }
    }
    // Checked after the loop, so "--dump-every 5 --dump-frames out" is accepted in that order.
    if (dumpEveryGiven && !options.dumpFrames) return std::unexpected("--dump-every needs --dump-frames DIR");
    return options;
}

}  // namespace slate::program
