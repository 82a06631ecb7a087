/*
 * Pairs and selects in three steps, printing a message on stderr and returning false at the first
 * failure.
 */
#include "PairWithCode.h"

#include <cstdio>

#include "receiver/LANPairingQR.h"

namespace slate::program {

bool pairWithCode(VideoReceiver& receiver, const std::string& code, std::int64_t nowMs) {
    if (auto enrolled = receiver.enrollFreeLAN(code); !enrolled) {
        std::fprintf(stderr, "receiver: the pairing code was refused (%s)\n",
                     describe(verdict(enrolled.error())));
        return false;
    }
    // The code is parsed again after enrolment to learn the host that selectFreeLAN takes;
    // enrolment has already accepted it.
    auto parsed = LANPairingQR::parse(code, nowMs);
    if (!parsed) {
        std::fprintf(stderr, "receiver: the pairing code was refused (%s)\n",
                     describe(verdict(parsed.error())));
        return false;
    }
    if (auto selected = receiver.selectFreeLAN(parsed->host); !selected) {
        std::fprintf(stderr, "receiver: cannot select the paired computer (%s)\n",
                     describe(selected.error()));
        return false;
    }
    return true;
}

}  // namespace slate::program
