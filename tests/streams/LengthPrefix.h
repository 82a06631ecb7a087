#pragma once
// The four-byte big-endian length that opens every frame on the host link.

#include <cstdint>

#include "platform/Bytes.h"

namespace slate::streams::test {

inline Bytes lengthPrefix(std::uint32_t length) {
    Bytes out(4);
    writeBE32(out.data(), length);
    return out;
}

}  // namespace slate::streams::test
