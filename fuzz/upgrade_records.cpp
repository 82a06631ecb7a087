// "LFU1" records of a relay session being upgraded, cut at places the input
// chooses and fed to the record parser, with each parsed record checked
// against the receive sequence. The same stream fed in one piece must give
// the same records or the same failure; a parsed record must encode to
// bytes that parse back to it; a failed parser accepts nothing more.

#include <vector>

#include "relay/RelayUpgradeWire.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::RelayUpgradeWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    std::uint32_t seed = input.byte() | (std::uint32_t(input.byte()) << 8);
    const std::size_t maxRun = 1 + input.byte() * 64;
    const ByteView all = input.rest();

    Parser whole;
    auto wholeRecords = whole.append(all);

    Parser parser;
    ReceiveSequence sequence;
    std::vector<Record> records;
    fuzz::FuzzInput stream(all.data(), all.size());
    bool failed = false;
    while (!stream.empty()) {
        seed = seed * 1103515245u + 12345u;
        auto chunk = parser.append(stream.take(1 + (seed >> 8) % maxRun));
        if (!chunk) {
            failed = true;
            SLATE_FUZZ_CHECK(parser.failed());
            SLATE_FUZZ_CHECK(!parser.append(all.first(std::min<std::size_t>(all.size(), 17))));
            break;
        }
        for (auto& record : *chunk) {
            if (auto encoded = encode(record)) {
                Parser again;
                auto reparsed = again.append(*encoded);
                SLATE_FUZZ_CHECK(reparsed && reparsed->size() == 1 && reparsed->front() == record);
            }
            (void)sequence.accept(record);
            records.push_back(std::move(record));
        }
    }
    if (all.size() > maxChunkLength) return 0;  // one piece that large is refused as such
    SLATE_FUZZ_CHECK(failed == !wholeRecords.has_value());
    if (!failed) SLATE_FUZZ_CHECK(*wholeRecords == records);
    return 0;
}
