#pragma once
// Command-line options of the test relay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace testrelay {

struct Options {
    std::filesystem::path certificate;  // PEM chain served to clients
    std::filesystem::path key;          // its private key
    std::string bind = "127.0.0.1";
    std::uint16_t mediaPort = 0;   // 0: any free port, printed at start
    std::uint16_t signalPort = 0;  // 0: any free port, printed at start
    std::optional<std::filesystem::path> transcript;  // JSON lines of what happened
    // Tests: the invitation code file of a media room whose relay upgrade
    // records the transcript names (read when the room pairs).
    std::optional<std::filesystem::path> inspectInvitation;
    bool help = false;

    // Misbehaviours for tests of the clients. The byte and record knobs act
    // on the bytes forwarded to the `target` role; records are counted from
    // 0 (the authentication record) after the 24-byte stream header.
    std::string target = "ipad";
    double readyDelay = 0;                  // seconds before "READY\n" goes out
    bool noReady = false;                   // never send the ready line
    std::optional<std::string> readyLine;   // the target gets this line (plus "\n") instead of "READY"
    bool fragment = false;                  // write to the target one byte per write
    bool coalesce = false;                  // hold the target's ready line and forward in bursts
    std::optional<std::uint64_t> flipRecord;      // flip a ciphertext byte of this record
    std::optional<std::uint64_t> injectRecord;    // insert a forged record before this one
    std::optional<std::uint64_t> dropMidRecord;   // end both connections halfway through this record
    std::optional<std::uint64_t> closeAfter;      // end both after this many forwarded bytes

    // Usage side connections (hello role "billing", on either port): the
    // grant must be one the test account service recorded in this file;
    // without it every billing connection is refused.
    std::optional<std::filesystem::path> grants;
    double meteringDelay = 0;                    // seconds before the answer goes out
    std::string meteringReply = "METERING\n";   // the answer, as bytes
    std::size_t meteringChunk = 0;               // write the answer in pieces of this many bytes (0: whole)
};

// Parses argv; a message fit for one line of stderr on failure.
std::expected<Options, std::string> parseOptions(int argc, char** argv);

// The usage text (--help), made from the table of options.
std::string usage();

}  // namespace testrelay
