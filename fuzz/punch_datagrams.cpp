// Punch datagrams as they arrive on a punch socket from anyone who finds its
// port. Reading must never go out of bounds; a datagram that is read must
// be written back to exactly the same 96 bytes. The first input byte picks
// the role the reader expects (bit 0) and whether the rest is signed under
// the reader's key before reading (bit 1), so that the checks behind the
// tag are reached as well.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/punch/PunchDatagram.h"
#include "platform/Crypto.h"

using namespace slate;
using namespace slate::punch;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const std::vector<std::uint8_t> kKey(32, 0x5a);
const Session kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t role = data[0] & 1;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 2) && bytes.size() >= kSignedSize + 32) {
        const auto tag = crypto::hmacSha256(kKey, ByteView(bytes.data(), kSignedSize));
        std::copy(tag.begin(), tag.end(), bytes.begin() + kSignedSize);
    }
    auto read = decodeDatagram(bytes, kKey, kSession, role);
    if (!read) return 0;
    check(bytes.size() == kDatagramSize);
    check(read->senderRole == role && read->senderSocket <= kMaxSocketIndex);
    const auto again = encodeDatagram(*read, kKey);
    check(std::equal(again.begin(), again.end(), bytes.begin()));
    return 0;
}
