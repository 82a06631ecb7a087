#pragma once
// How the sample host answers remote pairing (RemotePairingHost.h), as the
// command line chooses it.

#include <expected>
#include <string>

namespace samplehost {

// A good grant, or one of the wrong answers the receiver must refuse.
// `denyFirst` refuses the first request of a run and grants the next.
enum class RemotePairAnswer {
    grant,
    confirm,
    tamperSignature,
    wrongRoom,
    staleRequest,
    unboundGrant,
    deny,
    denyFirst,
    silent
};
// How the host states its identity: proven under the binding, without the
// binding (an old host), bound and then unbound with another identity (a
// party on the path), or not at all.
enum class FeatureAccessMode { bound, unbound, boundThenForeign, off };

std::expected<RemotePairAnswer, std::string> parseRemotePairAnswer(const std::string& text);
std::expected<FeatureAccessMode, std::string> parseFeatureAccessMode(const std::string& text);

}  // namespace samplehost
