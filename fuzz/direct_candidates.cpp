// Candidate lines and descriptions as the host signals them to a direct
// attempt: newline-separated candidate lines feed the candidate prediction
// and the local port observation; the whole input is also tested as a
// description. A decision predicts at most 20 candidates, each of which
// reads back as a public server-reflexive sample at the decision's address.

#include <string>
#include <vector>

#include "p2p/LocalUDPPortObservation.h"
#include "p2p/P2PAdaptiveCandidateExpansion.h"
#include "p2p/P2PDirectPeer.h"
#include "support/FuzzInput.h"

using namespace slate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string text(fuzz::textOf(input.rest()));

    (void)P2PDirectPeer::candidateFreeSDP(text);
    P2PAdaptiveCandidateExpansion expansion;
    LocalUDPPortObservation observation;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        observation.observe(line);
        const std::string kind = P2PDirectPeer::candidateKind(line, true);
        SLATE_FUZZ_CHECK(kind == "host" || kind == "srflx" || kind == "prflx" || kind == "relay" ||
                         kind == "unknown");
        auto predicted = expansion.observe(line, "0");
        SLATE_FUZZ_CHECK(predicted.size() <= P2PAdaptiveCandidateExpansion::maxPredicted);
        for (const auto& candidate : predicted) {
            auto sample = P2PAdaptiveCandidateExpansion::parse(candidate.candidate, candidate.mid);
            SLATE_FUZZ_CHECK(sample.has_value());
            SLATE_FUZZ_CHECK(sample->address == expansion.samples().back().address);
            SLATE_FUZZ_CHECK(sample->priority <= P2PAdaptiveCandidateExpansion::priorityCap);
        }
    }
    SLATE_FUZZ_CHECK(expansion.samples().size() <= P2PAdaptiveCandidateExpansion::maxSamples);
    if (observation.port) SLATE_FUZZ_CHECK(*observation.port > 1023);
    return 0;
}
