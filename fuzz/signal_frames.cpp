// Signalling frames of a remote session as the relay connection delivers
// them, cut at places the input chooses: the reader must find the same
// frames (or the same failure) as when the bytes come in one piece, never
// buffer beyond its cap, and every message it lets through must carry the
// peer's envelope and write back to JSON that reads the same.

#include <vector>

#include "relay/P2PSignalFrame.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

struct Outcome {
    std::vector<Bytes> frames;
    bool failed = false;
};

Outcome readAll(ByteView all, std::uint32_t seed, std::size_t maxRun) {
    Outcome out;
    P2PSignalFrame::Reader reader;
    fuzz::FuzzInput stream(all.data(), all.size());
    while (!stream.empty()) {
        std::size_t run = all.size();
        if (maxRun > 0) {
            seed = seed * 1103515245u + 12345u;
            run = 1 + (seed >> 8) % maxRun;
        }
        if (!reader.append(stream.take(run))) {
            out.failed = true;
            return out;
        }
        SLATE_FUZZ_CHECK(reader.buffered() <= P2PSignalFrame::maxInputLength);
        while (true) {
            auto next = reader.next();
            if (!next) {
                out.failed = true;
                return out;
            }
            if (!*next) break;
            SLATE_FUZZ_CHECK(!(*next)->empty() && (*next)->size() <= P2PSignalFrame::maxJsonLength);
            out.frames.push_back(std::move(**next));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint32_t seed = input.byte() | (std::uint32_t(input.byte()) << 8);
    const std::size_t maxRun = 1 + input.byte() * 64;
    const RelayRole peer = input.byte() & 1 ? RelayRole::mac : RelayRole::ipad;
    const ByteView all = input.rest();

    const Outcome cut = readAll(all, seed, maxRun);
    if (all.size() <= P2PSignalFrame::maxInputLength) {
        // The cap counts what is buffered, so only input that fits at once
        // must read the same in one piece.
        const Outcome whole = readAll(all, 0, 0);
        SLATE_FUZZ_CHECK(whole.failed == cut.failed && whole.frames == cut.frames);
    }

    for (const auto& frame : cut.frames) {
        auto message = P2PSignalFrame::parseMessage(frame, peer);
        if (!message) continue;
        SLATE_FUZZ_CHECK(!message->empty());
        SLATE_FUZZ_CHECK(message->at("v") == "1" && message->at("role") == rawValue(peer));
        auto json = P2PSignalFrame::json(*message);
        SLATE_FUZZ_CHECK(json.has_value());  // what was read as UTF-8 JSON writes back
        auto again = P2PSignalFrame::parseMessage(viewOf(*json), peer);
        SLATE_FUZZ_CHECK(again && *again == *message);
    }
    return 0;
}
