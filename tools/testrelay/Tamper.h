#pragma once
// Follows the byte stream one end sends to the other after the ready line
// (the 24-byte stream header, then records of a 4-byte big-endian length and
// that many ciphertext bytes) and applies the relay's record knobs to it.
// Without knobs it passes every byte on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace testrelay {

struct TamperKnobs {
    std::optional<std::uint64_t> flipRecord;
    std::optional<std::uint64_t> injectRecord;
    std::optional<std::uint64_t> dropMidRecord;
    std::optional<std::uint64_t> closeAfter;

    bool any() const { return flipRecord || injectRecord || dropMidRecord || closeAfter; }
};

class Tamper {
public:
    explicit Tamper(TamperKnobs knobs) : knobs_(knobs) {}

    struct Output {
        slate::Bytes bytes;             // what to forward
        bool endAfterWrite = false;     // then end both connections
        std::vector<std::string> notes; // what a knob did, for the transcript
    };

    Output process(slate::ByteView input);

private:
    static constexpr std::size_t kHeaderLength = 24;

    TamperKnobs knobs_;
    std::size_t headerLeft_ = kHeaderLength;
    std::uint8_t length_[4] = {};
    std::size_t lengthCollected_ = 0;
    bool inRecord_ = false;
    std::uint32_t recordLength_ = 0;
    std::uint32_t cipherOffset_ = 0;
    std::uint64_t recordIndex_ = 0;
    std::uint64_t forwarded_ = 0;
    bool injected_ = false;
    bool ended_ = false;
};

}  // namespace testrelay
