/*
 * Implements the bounds-checked big-endian reader and writer. Each read checks remaining() before
 * touching data_ and advances offset_ only on success, so a failed read leaves the reader where it
 * was. Each write appends to out_ and returns the writer for chaining.
 */
#include "platform/Bytes.h"

namespace slate {

std::optional<std::uint8_t> ByteReader::u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[offset_++];
}

std::optional<std::uint16_t> ByteReader::u16() {
    if (remaining() < 2) return std::nullopt;
    // Example: bytes 0x12 0x34 give 0x1234.
    std::uint16_t v = std::uint16_t((data_[offset_] << 8) | data_[offset_ + 1]);
    offset_ += 2;
    return v;
}

std::optional<std::uint32_t> ByteReader::u32() {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t v = readBE32(data_.data() + offset_);
    offset_ += 4;
    return v;
}

std::optional<std::uint64_t> ByteReader::u64() {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t hi = readBE32(data_.data() + offset_);
    std::uint64_t lo = readBE32(data_.data() + offset_ + 4);
    offset_ += 8;
    // Two 32-bit halves, high first: 00 00 00 01 00 00 00 02 gives 0x100000002.
    return (hi << 32) | lo;
}

std::optional<ByteView> ByteReader::take(std::size_t count) {
    if (remaining() < count) return std::nullopt;
    // The view points into the caller's buffer, which must outlive it.
    ByteView v = data_.subspan(offset_, count);
    offset_ += count;
    return v;
}

ByteWriter& ByteWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t v) {
    out_.push_back(std::uint8_t(v >> 8));
    out_.push_back(std::uint8_t(v));
    return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t v) {
    std::uint8_t b[4];
    writeBE32(b, v);
    out_.insert(out_.end(), b, b + 4);
    return *this;
}

ByteWriter& ByteWriter::u64(std::uint64_t v) {
    u32(std::uint32_t(v >> 32));
    return u32(std::uint32_t(v));
}

ByteWriter& ByteWriter::bytes(ByteView v) {
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
}

}  // namespace slate
