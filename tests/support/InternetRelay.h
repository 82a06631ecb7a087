/*
 * Gives a test a relay on the internet namespace's first service address, with a certificate for
 * that IP signed by the tests' "ca". The constructor does its steps in order and stops at the
 * first failure: it makes the key and certificate with openssl, starts testrelay inside the bed's
 * internet namespace, and reads the two ports it prints. It then builds an invitation from the
 * address and the media port. ok() is true only when every step worked, and the other accessors
 * mean something only then.
 */
#pragma once
// The test relay on the NAT test bed's internet (11.0.0.1), with a
// certificate for that address signed by the tests' authority ("ca"), and
// an invitation naming it. The relay writes its transcript into a folder of
// its own.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "pairing/RelayInvitation.h"
#include "support/ChildProcess.h"
#include "support/NatTestBed.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace slate::test {

class InternetRelay {
public:
    InternetRelay(const NatTestBed& bed, const TestCertificates& certificates) {
        // The certificate must name exactly this IP, because clients reach the relay by address
        // and not by name.
        const std::string address = NatTestBed::stunAddresses[0];
        const auto extensions = dir_ / "relay.ext";
        std::ofstream(extensions) << "subjectAltName=IP:" << address << "\n";
        const std::string key = (dir_ / "relay.key").string(), csr = (dir_ / "relay.csr").string(),
                          certificate = (dir_ / "relay.pem").string();
        // The && makes signing run only when the key and request were made; -CAcreateserial leaves
        // a serial file beside the authority's certificate.
        ok_ = run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=relay' "
                  "-keyout '" +
                  key + "' -out '" + csr + "'") &&
              run("openssl x509 -req -days 2 -in '" + csr + "' -CA '" +
                  certificates.certificate("ca").string() + "' -CAkey '" + certificates.key("ca").string() +
                  "' -CAcreateserial -extfile '" + extensions.string() + "' -out '" + certificate + "'");
        if (!ok_) return;
        process_ = std::make_unique<ChildProcess>(NatTestBed::inside(
            bed.internet(), {std::string(SLATE_BINARY_DIR) + "/bin/testrelay", "--bind", address, "--cert",
                             certificate, "--key", key, "--transcript", transcript().string()}));
        // For a line "listening media=5000 signal=5001", groups 1 and 2 give 5000 and 5001; an
        // empty match means the line never came.
        auto match = process_->waitForMatch(std::regex("listening media=(\\d+) signal=(\\d+)"));
        ok_ = !match.empty();
        if (!ok_) return;
        media_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
        signal_ = static_cast<std::uint16_t>(std::stoi(match[2].str()));
        // The invitation carries the media port only; the signal port stays available through
        // signalPort().
        auto made = RelayInvitation::generate(address, media_);
        ok_ = made.has_value();
        if (ok_) invitation_ = *made;
    }
    bool ok() const { return ok_; }
    std::uint16_t signalPort() const { return signal_; }
    std::uint16_t mediaPort() const { return media_; }
    // Call only when ok() is true; otherwise the optional is empty.
    const RelayInvitation& invitation() const { return *invitation_; }
    std::filesystem::path transcript() const { return dir_ / "transcript.jsonl"; }
    // Empty when the relay was never started, for example because openssl failed.
    std::string output() { return process_ ? process_->output() : std::string(); }

private:
    TempDir dir_;
    bool ok_ = false;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t media_ = 0, signal_ = 0;
    std::optional<RelayInvitation> invitation_;
};

}  // namespace slate::test
