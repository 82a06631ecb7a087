/*
 * Builds the alert's three-line text, filling each missing fact with a placeholder; the route's
 * placeholder depends on whether the connection is up.
 */
#include "screen/ConnectionInfo.h"

namespace slate {

std::string connectionInfoMessage(const ConnectionInfoFacts& facts) {
    const std::string route = facts.route.value_or(facts.connected ? "正在确认…" : "未建立");
    std::string message = "状态：";
    message += facts.connected ? "已连接" : "未连接";
    message += "\n实际链路：" + route;
    message += "\n版本：" + facts.version.value_or("—") + " (" + facts.build.value_or("—") + ")";
    return message;
}

}  // namespace slate
