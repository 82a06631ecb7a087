/*
 * Applies the test knobs to the bytes bound for the target, parsing them incrementally: after the
 * stream header, each record is a 4-byte big-endian length followed by that many ciphertext bytes.
 * Header countdown, partial length, record offset, record index and forwarded count persist
 * between calls, so records split across chunks are still tracked. Once a close or drop knob
 * fires, output stops there and later calls return nothing.
 */
#include "Tamper.h"

#include "platform/Crypto.h"

namespace testrelay {

Tamper::Output Tamper::process(slate::ByteView input) {
    Output out;
    // After an end knob fired, input is discarded: empty output, no notes, no end flag.
    if (ended_) return out;
    if (!knobs_.any()) {
        out.bytes.assign(input.begin(), input.end());
        return out;
    }
    out.bytes.reserve(input.size() + 64);
    for (std::uint8_t byte : input) {
        // Checked before the byte is counted, so exactly closeAfter bytes go out; injected bytes
        // are not counted.
        if (knobs_.closeAfter && forwarded_ >= *knobs_.closeAfter) {
            out.notes.push_back("close-after " + std::to_string(forwarded_));
            out.endAfterWrite = ended_ = true;
            return out;
        }
        if (headerLeft_ > 0) {
            --headerLeft_;
        } else if (!inRecord_) {
            // Only at a record boundary, and injected_ makes it fire once.
            if (lengthCollected_ == 0 && knobs_.injectRecord == recordIndex_ && !injected_) {
                // A record of the right shape whose bytes no key sealed.
                constexpr std::uint32_t kForged = 25;
                std::uint8_t prefix[4];
                slate::writeBE32(prefix, kForged);
                out.bytes.insert(out.bytes.end(), prefix, prefix + 4);
                auto forged = slate::crypto::randomBytes(kForged);
                out.bytes.insert(out.bytes.end(), forged.begin(), forged.end());
                injected_ = true;
                out.notes.push_back("inject before record " + std::to_string(recordIndex_));
            }
            length_[lengthCollected_++] = byte;
            if (lengthCollected_ == 4) {
                recordLength_ = slate::readBE32(length_);
                cipherOffset_ = 0;
                lengthCollected_ = 0;
                // A zero-length record has no ciphertext, so it is counted at once.
                if (recordLength_ == 0) {
                    ++recordIndex_;
                } else {
                    inRecord_ = true;
                }
            }
        } else {
            // For a 10-byte record, bytes 0 to 4 go out and output stops at offset 5.
            if (knobs_.dropMidRecord == recordIndex_ && cipherOffset_ == recordLength_ / 2) {
                out.notes.push_back("drop in record " + std::to_string(recordIndex_) + " at " +
                                    std::to_string(cipherOffset_));
                out.endAfterWrite = ended_ = true;
                return out;
            }
            if (knobs_.flipRecord == recordIndex_ && cipherOffset_ == 0) {
                byte ^= 0x01;
                out.notes.push_back("flip record " + std::to_string(recordIndex_));
            }
            if (++cipherOffset_ == recordLength_) {
                inRecord_ = false;
                ++recordIndex_;
            }
        }
        out.bytes.push_back(byte);
        ++forwarded_;
    }
    return out;
}

}  // namespace testrelay
