#pragma once
// The host side of pairing by LAN address: listens on ADDRESS:PORT (9001 by
// default), takes one "ipPairRequest" frame, and answers as the host's user
// chose: a grant signed with the host's Ed25519 key (seeded from its state
// folder) carrying a fresh LAN pairing code sealed to the request's key, or
// one of the misbehaviours the receiver's client must survive.

#include <cstdint>
#include <expected>
#include <string>

#include "HostState.h"
#include "Options.h"

namespace samplehost {

enum class LanIPAnswer {
    approve,     // a good grant
    refuse,      // the user refused: the host closes without a frame
    silent,      // never answers; holds the connection until the time is up
    shortFrame,  // sends the 4 length bytes, then closes
    emptyFrame,  // announces a frame of length 0
    hugeFrame,   // announces a frame of 16385 bytes
};

std::expected<LanIPAnswer, std::string> parseLanIPAnswer(const std::string& text);

// Serves one connection, answering it with `answer`; holds a silent
// connection for `holdSeconds`. Prints "lanip: ..." lines on stdout.
std::expected<void, std::string> serveLanIPPairing(HostState& state, const Endpoint& listen,
                                                   LanIPAnswer answer, double holdSeconds);

}  // namespace samplehost
