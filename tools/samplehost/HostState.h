#pragma once
// The sample host's identity, kept in its state folder between runs:
//   identity.json  host id, display name, os, current invitation token and its expiry
//   pairing.key    the 32-byte pairing key as base64 text, mode 0600
//   invitation-relay.json  the relay the host's remote invitation names, once set
// The folder itself is created with mode 0700.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Crypto.h"

namespace samplehost {

struct Identity {
    std::string host;  // lowercase UUID
    std::string name;
    std::string os;                  // "macos" or "windows"
    slate::crypto::SecretBytes key;  // 32 bytes
    std::string token;               // invitation token of the last printed code, empty before any
    std::int64_t expires = 0;        // that code's expiry, ms since 1970
};

// The relay server the host's remote invitation names: where the receiver
// and the host meet once they are apart.
struct InvitationRelay {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9443;
};

class HostState {
public:
    // Opens the state in `dir`, creating the folder and a new identity (fresh
    // host id and pairing key) when there is none. A given name or os
    // replaces the stored one.
    static std::expected<HostState, std::string> open(const std::filesystem::path& dir,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& os);

    const Identity& identity() const { return identity_; }

    // A fresh pairing code: a new invitation token, expiring two minutes
    // from `nowMs`. The token is saved before the code is handed out, so a
    // later run can complete the first-use handshake with it.
    std::expected<std::string, std::string> newPairingCode(std::int64_t nowMs);

    // A 32-byte secret kept in `file` inside the state folder (base64 text,
    // mode 0600), made at random on first use: the LAN-IP signing seed and
    // the Windows sign-in key. Deleting the file makes a new one.
    std::expected<slate::crypto::SecretBytes, std::string> secret(const std::string& file) const;

    // The relay saved with saveInvitationRelay, or 127.0.0.1:9443 while none
    // was saved; an unreadable record is an error.
    std::expected<InvitationRelay, std::string> invitationRelay() const;
    // Keeps `relay` for every later run (the caller checked it).
    std::expected<void, std::string> saveInvitationRelay(const InvitationRelay& relay) const;

private:
    std::expected<void, std::string> saveIdentity() const;
    std::expected<void, std::string> saveKey() const;

    std::filesystem::path dir_;
    Identity identity_;
};

// A name the receiver accepts as a display name: 1 to 60 characters, no
// surrounding spaces, no control characters.
bool isDisplayName(const std::string& name);

}  // namespace samplehost
