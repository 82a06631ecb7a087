/*
 * Encodes and parses the records laid out in the header, using one length check, `validate`, for
 * encoding, header parsing and receive acceptance alike. Senders write records with
 * `appendEncoded` or `encode`, and `encodeControl` also advances the send count. On receipt,
 * `Parser::append` cuts the byte stream into records, and `ReceiveSequence::accept` then checks
 * each record's length and sequence. A parser failure poisons the parser for good and frees its
 * assembly buffer.
 */
#include "relay/RelayUpgradeWire.h"

#include <algorithm>
#include <limits>

namespace slate::RelayUpgradeWire {
namespace {

// A count never moves past this value: `encodeControl` and `accept` both refuse with `overflow`
// instead of wrapping to 0.
constexpr std::uint64_t maxSequence = std::numeric_limits<std::uint64_t>::max();

// The length rules, the same for encoding and for parsing. A fence or resume
// of the wrong size is malformed; too much data or control is oversized.
Status<Failure> validate(Kind kind, std::size_t length) {
    // A `Kind` holding a value other than the four named ones falls through to `malformed` after
    // the switch.
    switch (kind) {
        case Kind::data:
            if (length > maxDataPayload) return fail(Failure::oversized);
            return {};
        case Kind::fence:
        case Kind::resume:
            if (length != attemptIdLength) return fail(Failure::malformed);
            return {};
        case Kind::control:
            // An empty control payload is reported as `oversized`, not `malformed`, as the
            // header's `Failure` comment lists.
            if (length == 0 || length > maxControlPayload) return fail(Failure::oversized);
            return {};
    }
    return fail(Failure::malformed);
}

// High word first, then low word: the bytes 00 00 00 01 00 00 00 02 give 4294967298.
std::uint64_t readBE64(const std::uint8_t* p) {
    return (std::uint64_t(readBE32(p)) << 32) | readBE32(p + 4);
}

// Fence and resume records carry the sequence without consuming it. A fence sent while `next` is 7
// is therefore followed by a data record that also carries 7.
bool advances(Kind kind) {
    return kind == Kind::data || kind == Kind::control;
}

}  // namespace

std::optional<Kind> kindFromRaw(std::uint8_t raw) {
    // The cast happens only after the range check, so raw values 0 and 5 to 255 never become a
    // `Kind`.
    if (raw >= 1 && raw <= 4) return Kind(raw);
    return std::nullopt;
}

std::string_view name(Failure failure) {
    switch (failure) {
        case Failure::malformed:
            return "malformed";
        case Failure::oversized:
            return "oversized";
        case Failure::poisoned:
            return "poisoned";
        case Failure::sequence:
            return "sequence";
        case Failure::overflow:
            return "overflow";
    }
    return "unknown";
}

Status<Failure> appendEncoded(Bytes& out, Kind kind, std::uint64_t sequence, ByteView payload) {
    if (auto valid = validate(kind, payload.size()); !valid) return valid;
    std::size_t at = out.size();
    // Grows `out` first and writes in place from `at`, so the records already in `out` stay
    // untouched. The payload length fits the 32-bit field because `validate` caps it at 16384.
    out.resize(at + headerLength + payload.size());
    std::uint8_t* p = out.data() + at;
    std::copy(magic.begin(), magic.end(), p);
    p[4] = std::uint8_t(kind);
    writeBE32(p + 5, std::uint32_t(sequence >> 32));
    writeBE32(p + 9, std::uint32_t(sequence));
    writeBE32(p + 13, std::uint32_t(payload.size()));
    if (!payload.empty()) std::copy(payload.begin(), payload.end(), p + headerLength);
    return {};
}

Result<Bytes, Failure> encode(const Record& record) {
    Bytes out;
    out.reserve(headerLength + record.payload.size());
    if (auto encoded = appendEncoded(out, record.kind, record.sequence, record.payload); !encoded) {
        return fail(encoded.error());
    }
    return out;
}

Result<Bytes, Failure> encodeControl(ByteView payload, SendSequence& sequence) {
    if (payload.empty() || payload.size() > maxControlPayload) return fail(Failure::oversized);
    // Checked before encoding, and `next` advances only when encoding succeeded, so a refused
    // control leaves the count unchanged.
    if (sequence.next == maxSequence) return fail(Failure::overflow);
    auto encoded = encode(Record{Kind::control, sequence.next, Bytes(payload.begin(), payload.end())});
    if (encoded) ++sequence.next;
    return encoded;
}

Status<Failure> ReceiveSequence::accept(const Record& record) {
    if (auto valid = validate(record.kind, record.payload.size()); !valid) return valid;
    // The sequence is compared before `expected` advances. With `expected` at 7, a fence carrying
    // 7 leaves it at 7, and the next data record must also carry 7.
    if (record.sequence != expected) return fail(Failure::sequence);
    if (advances(record.kind)) {
        if (expected == maxSequence) return fail(Failure::overflow);
        ++expected;
    }
    return {};
}

// Assigning an empty `Bytes` frees the pending storage, which `clear` would keep. The failure is
// returned so that callers can wrap it directly in `fail`.
Failure Parser::poison(Failure failure) {
    failed_ = true;
    pending_ = Bytes();
    frameSize_.reset();
    parsedKind_.reset();
    return failure;
}

Status<Failure> Parser::readHeader(const std::uint8_t* header) {
    if (!std::equal(magic.begin(), magic.end(), header)) return fail(Failure::malformed);
    auto kind = kindFromRaw(header[4]);
    if (!kind) return fail(Failure::malformed);
    std::uint32_t length = readBE32(header + 13);
    // Checked here, before any payload byte is waited for, so a peer cannot
    // make the parser hold more than one largest record.
    if (auto valid = validate(*kind, length); !valid) return valid;
    parsedKind_ = *kind;
    parsedSequence_ = readBE64(header + 5);
    frameSize_ = headerLength + length;
    return {};
}

Result<std::vector<Record>, Failure> Parser::append(ByteView chunk) {
    if (failed_) return fail(Failure::poisoned);
    // An over-long chunk poisons the parser as well, not just this call.
    if (chunk.size() > maxChunkLength) return fail(poison(Failure::oversized));

    std::vector<Record> records;
    std::size_t pos = 0;
    // Copies the payload and resets the per-record state, so the next bytes are read as a new
    // header.
    auto emit = [&](const std::uint8_t* payload, std::size_t length) {
        records.push_back(Record{*parsedKind_, parsedSequence_, Bytes(payload, payload + length)});
        frameSize_.reset();
        parsedKind_.reset();
    };

    while (pos < chunk.size()) {
        const std::size_t available = chunk.size() - pos;
        // Nothing carried over and a whole header in the chunk: read it in
        // place, and copy a whole record's payload once, straight out of the
        // chunk, instead of through the assembly buffer.
        if (pending_.empty() && !frameSize_ && available >= headerLength) {
            if (auto header = readHeader(chunk.data() + pos); !header) return fail(poison(header.error()));
            const std::size_t size = *frameSize_;
            if (available >= size) {
                emit(chunk.data() + pos + headerLength, size - headerLength);
                pos += size;
                continue;
            }
            // The record runs past this chunk. Its start goes to `pending_`, and because
            // `frameSize_` is already set, the next chunk continues on the path below.
            pending_.insert(pending_.end(), chunk.begin() + pos, chunk.end());
            break;
        }

        // `wanted` is the rest of the header, or the rest of the whole record once the header has
        // been read. For example, with 10 header bytes pending, `wanted` is 7 and `take` is at
        // most `available`.
        const std::size_t wanted = (frameSize_ ? *frameSize_ : headerLength) - pending_.size();
        const std::size_t take = std::min(wanted, available);
        pending_.insert(pending_.end(), chunk.begin() + pos, chunk.begin() + pos + take);
        pos += take;
        // A record with an empty payload has a `frameSize_` of 17, which equals `pending_.size()`
        // here, so it is emitted in the same pass.
        if (!frameSize_ && pending_.size() == headerLength) {
            if (auto header = readHeader(pending_.data()); !header) return fail(poison(header.error()));
        }
        if (frameSize_ && pending_.size() == *frameSize_) {
            emit(pending_.data() + headerLength, pending_.size() - headerLength);
            pending_.clear();  // keeps its storage for the next record
        }
    }
    return records;
}

}  // namespace slate::RelayUpgradeWire
