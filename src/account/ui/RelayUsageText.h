#pragma once
// The relay usage page's text: balance, data used when metered live, and
// the billing entries it lists.

#include <cstdint>
#include <string>
#include <string_view>

#include "account/ProductAccountRecords.h"

namespace slate::account::ui {

// A byte amount in decimal units (1 kB is 1000 bytes): "Zero KB", "1 byte",
// "999 bytes", "1 KB", "1.5 MB", "5.37 GB"; negative amounts keep their sign.
std::string formatBytes(std::int64_t bytes);

// An ISO 8601 date and time (with or without fractional seconds) written in
// a medium date and short time style of the language, in local time; text
// that does not read is returned as it is.
std::string formatEntryTime(std::string_view createdAt, bool chinese);

std::string relayUsageText(const ProductAccountRelayUsage& usage, bool chinese);

}  // namespace slate::account::ui
