// The LAN cowork link's frame reader over a stream of host bytes: the link
// authenticates after the frame the input names, so both limits are used in
// one stream. Every frame read lies within the stream and within the limit
// in force; a bad length ends the stream, and nothing is read past it.

#include "cowork/DualLanPeers.h"
#include "support/FuzzInput.h"

using namespace slate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::size_t authenticateAfter = input.byte() % 4;
    const ByteView stream = input.rest();
    std::size_t offset = 0;
    std::size_t frames = 0;
    for (;;) {
        const bool authenticated = frames >= authenticateAfter;
        const auto next = DualLanPeers::nextFrame(stream.subspan(offset), authenticated);
        if (next.bad) {
            SLATE_FUZZ_CHECK(stream.size() - offset >= 4);
            break;
        }
        if (!next.length) {
            break;
        }
        SLATE_FUZZ_CHECK(*next.length >= 1);
        SLATE_FUZZ_CHECK(*next.length <= (authenticated ? DualLanPeers::kAuthenticatedFrameLimit
                                                         : DualLanPeers::kHandshakeFrameLimit));
        SLATE_FUZZ_CHECK(offset + 4 + *next.length <= stream.size());
        offset += 4 + *next.length;
        ++frames;
    }
    return 0;
}
