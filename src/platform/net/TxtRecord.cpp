/*
 * Turns a TXT dictionary into a run of length-prefixed "key=value" entries and reads such a run
 * back; both directions refuse any key that validKey rejects.
 */
#include "platform/net/TxtRecord.h"

namespace slate::net {

namespace {

// A key passes only when it is non-empty and every byte lies in 0x20 to 0x7e and is not '='; a
// space counts as printable.
bool validKey(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key) {
        if (c < 0x20 || c > 0x7e || c == '=') return false;
    }
    return true;
}

}  // namespace

Result<Bytes, TxtError> encodeTxtRecord(const TxtDictionary& dictionary) {
    // One zero length byte, the empty entry that stands for an empty dictionary.
    if (dictionary.empty()) return Bytes{0};
    ByteWriter out;
    for (const auto& [key, value] : dictionary) {
        if (!validKey(key)) return fail(TxtError::invalidKey);
        // For key "a" and value "bc" the length is 1 + 1 + 2 = 4, so the entry is the byte 4
        // followed by "a=bc".
        const std::size_t length = key.size() + 1 + value.size();
        if (length > 255) return fail(TxtError::entryTooLong);
        out.u8(std::uint8_t(length)).text(key).u8('=').text(value);
    }
    return std::move(out).take();
}

Result<TxtDictionary, TxtError> decodeTxtRecord(ByteView record) {
    TxtDictionary dictionary;
    ByteReader in(record);
    while (!in.atEnd()) {
        // The loop condition leaves at least one byte for the length; take then fails when fewer
        // bytes remain than it names.
        const auto length = in.u8();
        const auto entry = in.take(*length);
        if (!entry) return fail(TxtError::malformed);
        if (entry->empty()) continue;
        const std::string text = toString(*entry);
        const auto equals = text.find('=');
        // With no '=', find returns npos and substr takes the whole entry as the key.
        std::string key = text.substr(0, equals);
        if (!validKey(key)) return fail(TxtError::invalidKey);
        std::string value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
        // emplace leaves an existing key alone, so a repeated key keeps its first value.
        dictionary.emplace(std::move(key), std::move(value));
    }
    return dictionary;
}

}  // namespace slate::net
