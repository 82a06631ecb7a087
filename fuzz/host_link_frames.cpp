// The host link frame cutter, fed the same stream twice: in runs whose sizes
// the input chooses, and in one piece. Both must hand on the same payloads
// in the same order and agree on a bad length; no payload may be empty or
// above 16 MiB; what the cutter holds is exactly the unfinished frame.

#include <vector>

#include "streams/HostLinkFrameCutter.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::streams;

namespace {

struct Collect final : HostLinkPayloadSink {
    std::vector<Bytes> payloads;
    std::size_t framedBytes = 0;  // payloads with their length fields
    void handlePayload(Bytes payload) override {
        SLATE_FUZZ_CHECK(isValidHostLinkLength(payload.size()));
        framedBytes += kHostLinkHeaderSize + payload.size();
        payloads.push_back(std::move(payload));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    // Run sizes follow a small generator seeded from the input, so single
    // bytes, header splits and many frames per run all occur.
    std::uint32_t seed = input.byte() | (std::uint32_t(input.byte()) << 8);
    const std::size_t maxRun = 1 + input.byte();
    const ByteView all = input.rest();
    fuzz::FuzzInput stream(all.data(), all.size());

    Collect whole;
    HostLinkFrameCutter wholeCutter;
    const bool wholeOK = wholeCutter.consume(all, whole).has_value();

    Collect pieces;
    HostLinkFrameCutter cutter;
    bool piecesOK = true;
    std::size_t fed = 0;
    while (!stream.empty()) {
        seed = seed * 1103515245u + 12345u;
        const ByteView run = stream.take(1 + (seed >> 8) % maxRun);
        fed += run.size();
        piecesOK = cutter.consume(run, pieces).has_value();
        if (!piecesOK) break;
        SLATE_FUZZ_CHECK(pieces.framedBytes + cutter.buffered() == fed);
    }

    SLATE_FUZZ_CHECK(wholeOK == piecesOK);
    SLATE_FUZZ_CHECK(whole.payloads == pieces.payloads);
    if (!piecesOK) SLATE_FUZZ_CHECK(cutter.buffered() == 0);
    return 0;
}
