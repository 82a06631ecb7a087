/*
 * Fixed pairs of English and simplified Chinese strings for the account screens. Each `Phrase` is
 * a `constexpr` pair of string literals, and the caller picks one language with `in`, passing the
 * controller's `chinese()` flag. The texts fall into labels and buttons, notices shown after an
 * action succeeds, error messages chosen by `report`, and the relay top-up page.
 */
#pragma once
// The account screen's texts, each in English and simplified Chinese.

namespace slate::account::ui {

// Holds pointers to string literals only, so a `Phrase` is a plain `constexpr` value with nothing
// to own or free.
struct Phrase {
    const char* english;
    const char* chinese;
    // The parameter hides the member of the same name, so `this->chinese` is needed to reach the
    // Chinese text.
    const char* in(bool chinese) const { return chinese ? this->chinese : english; }
};

namespace texts {
inline constexpr Phrase title{"Account", "账号"};
inline constexpr Phrase done{"Done", "完成"};
inline constexpr Phrase back{"Back", "返回"};
inline constexpr Phrase emailPlaceholder{"Email address", "邮箱地址"};
inline constexpr Phrase codePlaceholder{"Six-digit code", "六位验证码"};
inline constexpr Phrase deletionCodePlaceholder{"Deletion code", "注销验证码"};
inline constexpr Phrase signInRegister{"Sign In / Register", "登录 / 注册"};
inline constexpr Phrase continueDeletion{"Continue Deletion…", "继续注销…"};
inline constexpr Phrase signInIntro{
    "Use your email to manage cloud devices. LAN connections work without sign-in.",
    "用邮箱管理云端设备。局域网连接免登录。"};
inline constexpr Phrase reloadState{"Reload Account State", "重新检查账号状态"};
inline constexpr Phrase emailAccount{"Email Account", "邮箱账号"};
inline constexpr Phrase services{"Services", "服务"};
inline constexpr Phrase cloudDevices{"Cloud Devices", "云端设备"};
inline constexpr Phrase noDevices{"No cloud devices registered.", "暂无云端设备登记。"};
inline constexpr Phrase registerDevice{"Register This Device", "登记此设备"};
inline constexpr Phrase refreshList{"Refresh List", "刷新列表"};
inline constexpr Phrase accountActions{"Account Actions", "账号操作"};
inline constexpr Phrase signOut{"Sign Out", "退出登录"};
inline constexpr Phrase deleteAccountEllipsis{"Delete Account…", "注销账号…"};
inline constexpr Phrase deletionWarning{
    "Deletion permanently removes your account and cloud device data. A fresh email code is required.",
    "注销会永久删除账号及云端设备资料，需要邮箱的新验证码。"};
// Begins with a separator and spaces because it is appended to a device's name rather than shown
// alone.
inline constexpr Phrase thisDevice{" · This device", " · 此设备"};
inline constexpr Phrase remove{"Remove", "移除"};
inline constexpr Phrase sendCode{"Send Code", "获取验证码"};
inline constexpr Phrase sendDeletionCode{"Send Deletion Code", "获取注销验证码"};

// Notices that actions write into the notice line once the client call has succeeded.
inline constexpr Phrase codeSent{"Code sent. Check your inbox and spam folder.",
                                 "验证码已发送，请查看收件箱和垃圾邮件。"};
inline constexpr Phrase removeQuestion{"Remove this cloud device?", "移除此云端设备？"};
inline constexpr Phrase cancel{"Cancel", "取消"};
inline constexpr Phrase signedOut{"Signed out.", "已退出账号。"};
// Used when logout clears the local session but the client reports that the server did not confirm
// the sign-out.
inline constexpr Phrase signedOutUnconfirmed{
    "Signed out on this device. Server sign-out could not be confirmed.",
    "本机已退出，服务端会话退出尚未确认。"};
inline constexpr Phrase deletionCodeSent{"A deletion code was sent to your account email.",
                                         "注销验证码已发送到当前账号邮箱。"};
inline constexpr Phrase deleteQuestion{"Permanently delete this account and its cloud data?",
                                       "永久注销账号及云端资料？"};
inline constexpr Phrase deleteAccount{"Delete Account", "注销账号"};
// Shown after account deletion succeeds and the screen's transient state has been cleared.
inline constexpr Phrase accountDeleted{"Account and cloud data deleted.", "账号及云端资料已注销。"};

// One error message per `ProductAccountError` case that `report` handles; `errorUnavailable` also
// covers any value outside those cases.
inline constexpr Phrase errorInvalidEmail{"Enter a valid email address.", "请输入有效邮箱地址。"};
inline constexpr Phrase errorInvalidCode{"The code is invalid or expired.", "验证码无效或已过期。"};
inline constexpr Phrase errorRateLimited{"Too many requests. Try again later.", "请求较频繁，请稍后再试。"};
inline constexpr Phrase errorSignedOut{"Your session expired. Sign in again.", "登录已失效，请重新登录。"};
inline constexpr Phrase errorNetwork{"The network is unavailable. Try again later.",
                                     "网络暂不可用，请稍后重试。"};
// Shown for a storage error, that is, when the secret store holding the session cannot be read or
// written.
inline constexpr Phrase errorStorage{"Account Keychain is unavailable. Unlock this device and retry.",
                                     "账号钥匙串暂不可用，请解锁设备后重试。"};
// Shown for `deviceUnavailable`; the remedy given is to register the device again.
inline constexpr Phrase errorDeviceUnavailable{
    "The previous cloud registration expired. Register this device again.",
    "旧云端登记已失效，请再次登记此设备。"};
inline constexpr Phrase errorUnavailable{"Account service is unavailable. LAN connections remain available.",
                                         "账号服务暂不可用，局域网连接仍可使用。"};
// No account service is set in this build's settings: says which setting
// names one, since nothing the user does on the page can work without it.
inline constexpr Phrase errorNotConfigured{
    "No account service is set. Start the receiver with --account-service URL or set "
    "\"ProductAccountServiceURL\" in the information file. LAN connections remain available.",
    "未设置账号服务：请以 --account-service URL 启动接收端，或在信息文件中设置 "
    "\"ProductAccountServiceURL\"。局域网连接仍可使用。"};

// Texts for the relay top-up page.
inline constexpr Phrase relayTitle{"Relay Top-Up", "中继流量充值"};
inline constexpr Phrase relayDescription{"For cross-network traffic forwarded by the relay server",
                                         "用于通过服务器转发的跨网流量"};
inline constexpr Phrase relayCountsTitle{"What counts toward relay usage", "计费范围"};
inline constexpr Phrase relayCountsBody{
    "Only traffic forwarded by the server counts. P2P and LAN connections do not incur relay charges.",
    "仅计算实际经服务器转发的流量。P2P 直连和局域网连接不计费。"};
inline constexpr Phrase relayChecking{"Checking relay data balance…", "正在查询中转流量余额…"};
inline constexpr Phrase relayUnavailable{"Balance and billing history are temporarily unavailable",
                                         "暂无法查询余额及明细"};
// Ends with a space because the balance figure is appended after it; `relayUsed` follows the same
// pattern.
inline constexpr Phrase relayBalance{"Relay data balance ", "中转流量余额 "};
inline constexpr Phrase relayUsed{"Data used ", "已用流量 "};
inline constexpr Phrase relayExhausted{"Relay data balance exhausted", "中继流量余额已用尽"};
inline constexpr Phrase relayNoMetering{"Usage totals and live metering are not yet available",
                                        "已用流量和实时计量尚未接入"};
inline constexpr Phrase relayHistory{"Billing history", "账单明细"};
inline constexpr Phrase relayNoEntries{"No billing entries yet", "暂无账单明细"};
// Labels for the two kinds of billing entry: credits added from the admin side and debits for
// relay usage.
inline constexpr Phrase relayAdminCredit{"Admin credit", "后台增加"};
inline constexpr Phrase relayDebit{"Relay usage", "中继用量"};
}  // namespace texts

}  // namespace slate::account::ui
