// A small program around the relay client, for demonstrations and manual
// checks: one end of a relay room that sends a file once authenticated,
// writes what it receives to a file and prints the client's phase texts.
//
//   relayprobe --make-invitation HOST:PORT      prints a fresh "LF1." code
//   relayprobe --invitation-file FILE --role mac|ipad [--ca FILE]
//              [--send FILE] [--output FILE] [--seconds N]
//
// The code is read from a file so that the room key never shows in a
// process listing; it is never printed back.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "pairing/RelayInvitation.h"
#include "platform/DispatchQueue.h"
#include "platform/ProgramUsage.h"
#include "relay/SecureRelayClient.h"

namespace {

constexpr slate::OptionHelp kOptions[] = {
    {"--make-invitation HOST:PORT",
     "print a fresh relay invitation code (\"LF1.\") naming the relay at HOST:PORT"},
    {"--invitation-file FILE", "join the relay room of the invitation code in FILE"},
    {"--role mac|ipad", "the end of the room this probe plays"},
    {"--ca FILE", "also trust the certificate authorities in FILE (PEM) for the relay"},
    {"--send FILE", "send FILE's bytes to the other end"},
    {"--output FILE", "write the bytes received from the other end to FILE"},
    {"--seconds N", "how long to stay in the room (default 10)"},
};
// Built during static initialisation. It goes to stdout for help and to stderr after each argument
// error.
const std::string kUsage =
    slate::usageText("relayprobe", kOptions, "Either --make-invitation, or --invitation-file with --role.\n");

// Binary mode passes the bytes through unchanged. Only a file that cannot be opened gives nullopt;
// an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Strips only trailing newlines, carriage returns and spaces, so a code saved with a final line
// break still parses. Leading whitespace and tabs are kept.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace slate;
    std::optional<std::string> make, invitationFile, role, ca, sendFile, outputFile;
    double seconds = 10;
    // value() advances i past the option's argument. Repeating an option overwrites the earlier
    // value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (asksForHelp(arg)) {
            std::cout << kUsage;
            return 0;
        }
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        // Points at the optional that the current option fills; it stays null for --seconds and
        // for unknown arguments.
        std::optional<std::string>* target = nullptr;
        if (arg == "--make-invitation") target = &make;
        else if (arg == "--invitation-file") target = &invitationFile;
        else if (arg == "--role") target = &role;
        else if (arg == "--ca") target = &ca;
        else if (arg == "--send") target = &sendFile;
        else if (arg == "--output") target = &outputFile;
        if (target) {
            *target = value();
            if (!*target) {
                std::cerr << "relayprobe: " << arg << " needs a value\n" << kUsage;
                return 2;
            }
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::cerr << "relayprobe: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }

    // Once parsing succeeds, --make-invitation wins: every other option is ignored and the program
    // exits here.
    if (make) {
        // Splits at the last colon, so "relay.example:4433" gives host "relay.example" and port
        // 4433. atoll turns non-digit text into 0, which is passed to generate as it is.
        const auto colon = make->rfind(':');
        if (colon == std::string::npos) {
            std::cerr << "relayprobe: --make-invitation needs HOST:PORT\n";
            return 2;
        }
        auto invitation = RelayInvitation::generate(make->substr(0, colon), std::atoll(make->c_str() + colon + 1));
        if (!invitation) {
            std::cerr << "relayprobe: " << invitation.error() << "\n";
            return 2;
        }
        std::cout << invitation->encodedCode() << std::endl;
        return 0;
    }
    // relayRole both validates the text here and is dereferenced when the client is created.
    if (!invitationFile || !role || !relayRole(*role)) {
        std::cerr << kUsage;
        return 2;
    }
    auto code = readFile(*invitationFile);
    if (!code) {
        std::cerr << "relayprobe: cannot read the invitation file\n";
        return 2;
    }
    auto invitation = RelayInvitation::parse(trimmed(*code));
    if (!invitation) {
        std::cerr << "relayprobe: the invitation does not parse (" << invitation.error() << ")\n";
        return 2;
    }
    std::optional<std::string> toSend;
    // The file is read only when --send was given. Otherwise toSend stays nullopt, and onReady
    // then sends nothing.
    if (sendFile && !(toSend = readFile(*sendFile))) {
        std::cerr << "relayprobe: cannot read " << *sendFile << "\n";
        return 2;
    }
    std::ofstream output;
    // onData writes only while this stream is open, so without --output the received bytes are
    // only counted.
    if (outputFile) output.open(*outputFile, std::ios::binary | std::ios::trunc);

    // received is read through sync on this same queue at the end, after the client's data
    // callbacks.
    auto callbacks = std::make_shared<ThreadQueue>("relayprobe");
    SecureRelayClientOptions options;
    if (ca) options.extraCaFile = *ca;
    auto client = SecureRelayClient::create(*relayRole(*role), *invitation, callbacks, options);
    // These three values hand the close event from onClosed to the main thread's two waits.
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::optional<RelayClientError> failure;
    std::size_t received = 0;
    client->onPhase = [](const std::string& text) { std::cout << "phase: " << text << std::endl; };
    // Adds each delivery to the total and appends it to the output file in arrival order.
    client->onData = [&](Bytes data) {
        received += data.size();
        if (output.is_open()) output.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    };
    client->onReady = [&] {
        if (!toSend) return;
        // Pieces of at most the client's in-flight cap, each after the last.
        auto remaining = std::make_shared<Bytes>(toSend->begin(), toSend->end());
        // Held in a shared_ptr so that each completion callback can call the function again for
        // the next piece.
        auto sendNext = std::make_shared<std::function<void(std::size_t)>>();
        // The function holds itself weakly; each pending completion holds it.
        *sendNext = [&, remaining, weakNext = std::weak_ptr(sendNext)](std::size_t at) {
            auto sendNext = weakNext.lock();
            if (!sendNext) return;
            // Once the offset reaches the end, the total is printed a single time and the chain
            // stops.
            if (at >= remaining->size()) {
                std::cout << "sent " << remaining->size() << " bytes" << std::endl;
                return;
            }
            // If the cap were 65536, a 150000-byte file would go as 65536, 65536 and then 18928
            // bytes, each piece sent only after the previous one completes.
            const std::size_t n = std::min(SecureRelayClient::maxPendingBytes, remaining->size() - at);
            client->sendPlainData(Bytes(remaining->begin() + std::ptrdiff_t(at), remaining->begin() + std::ptrdiff_t(at + n)),
                                  [sendNext, at, n](std::optional<RelayClientError> error) {
                                      // An error stops the chain, and the remaining pieces are
                                      // never sent.
                                      if (!error) (*sendNext)(at + n);
                                  });
        };
        (*sendNext)(0);
    };
    // Records the outcome under the mutex; failure stays nullopt for a close without an error.
    client->onClosed = [&](std::optional<RelayClientError> error) {
        std::lock_guard lock(mutex);
        closed = true;
        failure = error;
        changed.notify_all();
    };
    client->start();
    {
        std::unique_lock lock(mutex);
        // First wait: returns when the room closes or when the --seconds time runs out, whichever
        // comes first.
        changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed; });
    }
    // stop() is followed by a second wait of up to 5 seconds for onClosed to run.
    client->stop();
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return closed; });
    }
    callbacks->sync([&] { std::cout << "received " << received << " bytes" << std::endl; });
    // The client is released before its callback queue is stopped.
    client.reset();
    callbacks->stop();
    // The exit code is 1 only when the close carried an error. Running out of time and stopping
    // normally gives 0.
    return failure ? 1 : 0;
}
