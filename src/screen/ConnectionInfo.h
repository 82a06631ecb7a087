#pragma once
// The texts of the connection information alert.

#include <optional>
#include <string>

namespace slate {

struct ConnectionInfoFacts {
    bool connected = false;
    std::optional<std::string> route;    // the actual route label, when known
    std::optional<std::string> version;  // "CFBundleShortVersionString"
    std::optional<std::string> build;    // "CFBundleVersion"
};

// "状态：已连接\n实际链路：局域网直连\n版本：1.2 (34)"; a missing route reads
// "正在确认…" while connected and "未建立" otherwise, a missing version or
// build "—".
std::string connectionInfoMessage(const ConnectionInfoFacts& facts);

}  // namespace slate
