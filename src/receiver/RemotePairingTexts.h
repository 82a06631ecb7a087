#pragma once
// The captions and status texts of remote preparation: what the computers
// list shows under a computer while it is prepared for use away from home,
// and the status line after a refused "featureAccess".

#include <string_view>

namespace slate::remote_pairing_texts {

inline constexpr std::string_view kReady = "跨网已就绪 · 外出后直接选择这台电脑";
inline constexpr std::string_view kLANOnly = "仅局域网 · 请更新电脑助手后准备跨网，或扫码配对。";
inline constexpr std::string_view kPreparing = "正在安全准备跨网…";
inline constexpr std::string_view kTimedOut = "跨网准备超时；回到电脑旁后可在管理中重试。";
inline constexpr std::string_view kCannotCreate = "无法创建安全配对请求；请在管理中重试。";
inline constexpr std::string_view kConfirmPrefix = "在电脑核对并允许：\n";
inline constexpr std::string_view kBindingRefused = "电脑未接受扫码信任协议，请更新配套 Windows 助手。";
inline constexpr std::string_view kCheckingUSB = "正在验证 USB 配对并准备跨网…";
inline constexpr std::string_view kDenied = "电脑未允许跨网配对；可在管理中重试。";
inline constexpr std::string_view kUnfinished = "跨网准备未完成；可在管理中重试。";
inline constexpr std::string_view kGrantRefused = "配对校验未通过，未保存凭据；可在管理中重试。";
inline constexpr std::string_view kFeatureUpgrade = "局域网已连接；请更新配套电脑助手后自动准备跨网。";
inline constexpr std::string_view kFeatureInvalid = "局域网已连接；跨网身份校验未通过，请检查配套电脑助手。";

// How long a sent request waits for the host's grant.
inline constexpr double kRequestSeconds = 30;

}  // namespace slate::remote_pairing_texts
