#pragma once
// DNS-SD TXT records: a dictionary of keys to byte values, written as a run
// of entries, each one length byte followed by "key=value". An empty
// dictionary is the single empty entry that DNS-SD requires.

#include <map>
#include <string>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::net {

// Values are byte strings held in std::string; keys are printable ASCII.
using TxtDictionary = std::map<std::string, std::string>;

enum class TxtError {
    invalidKey,    // empty, contains '=' or a character outside printable ASCII
    entryTooLong,  // "key=value" longer than 255 bytes
    malformed,     // an entry runs past the end of the record
};

// Writes the entries in key order.
Result<Bytes, TxtError> encodeTxtRecord(const TxtDictionary& dictionary);

// Reads a record back. An entry without "=" is a key with an empty value;
// zero-length entries are skipped; a repeated key keeps its first value.
Result<TxtDictionary, TxtError> decodeTxtRecord(ByteView record);

}  // namespace slate::net
