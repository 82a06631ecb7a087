/*
 * Builds the computers list's content from the receiver's callbacks, in order: a lead note, an
 * optional route note, a disconnect button while a computer is active, then an empty-list note or
 * one card per profile, and a closing note. Each block has a fixed height. An empty callback
 * yields its fallback through ask. While the connection is locked, adding and managing are off and
 * only canConnectWhileLocked enables a row. accountDeviceFor picks the single account device that
 * matches a host reference.
 */
#include "hosts/RemoteHostsContent.h"

namespace slate {
namespace {

constexpr double kLeadNoteHeight = 66;
constexpr double kRouteNoteHeight = 44;
constexpr double kDisconnectHeight = 52;
constexpr double kEmptyNoteHeight = 86;
constexpr double kRowHeight = 142;
constexpr double kFinalNoteHeight = 100;

RemoteHostsBlock note(std::string text, double height) {
    RemoteHostsBlock block;
    block.kind = RemoteHostsBlock::Kind::note;
    block.text = std::move(text);
    block.height = height;
    return block;
}

// R is deduced from both `f` and `fallback`, so the fallback must have exactly the callback's
// return type, as std::vector<RemoteHostProfile>{} does for profiles.
template <class R, class... A, class... Args>
R ask(const std::function<R(A...)>& f, R fallback, const Args&... args) {
    return f ? f(args...) : fallback;
}

// Any other value, and no value, shows as "历史配对".
std::string systemText(const std::optional<std::string>& os) {
    if (os == "macos") return "Mac";
    if (os == "windows") return "Windows";
    return "历史配对";
}

}  // namespace

RemoteHostsContent RemoteHostsContent::build(const RemoteHostsCallbacks& cb,
                                             const std::optional<std::string>& connectingHost,
                                             const std::function<bool(const std::string&)>& accountMarked) {
    RemoteHostsContent content;
    const auto rows = ask(cb.profiles, std::vector<RemoteHostProfile>{});
    // For example, three profiles give "电脑列表（3 台）".
    content.title = "电脑列表（" + std::to_string(rows.size()) + " 台）";
    const bool locked = ask(cb.connectionLocked, false);
    content.addEnabled = !locked;
    content.blocks.push_back(
        note(locked ? "双机协同期间，请用蓝色小电脑图标切换。连接其他电脑前会提示结束协同。"
                    : "打开应用只显示电脑列表。点按连接后，自动选择连接方式；断线只重连本次选中的电脑。",
             kLeadNoteHeight));
    const auto active = ask(cb.active, ComputerConnectionState{});
    if (const auto route = ask(cb.currentRoute, std::optional<std::string>{}))
        content.blocks.push_back(note("当前实际链路：" + *route, kRouteNoteHeight));
    if (active.id) {
        RemoteHostsBlock button;
        button.kind = RemoteHostsBlock::Kind::disconnect;
        button.height = kDisconnectHeight;
        // The button shows as soon as a computer is active, as "取消连接" until it is connected.
        button.text = active.connected ? "断开当前电脑" : "取消连接";
        button.enabled = !locked;
        content.blocks.push_back(std::move(button));
    }
    if (rows.empty())
        content.blocks.push_back(
            note("还没有保存电脑。点右上角“添加”，扫描自己 Mac 或 Windows 的配对二维码。", kEmptyNoteHeight));
    for (const auto& profile : rows) {
        const std::string& id = profile.id;
        RemoteHostsBlock row;
        row.kind = RemoteHostsBlock::Kind::row;
        row.height = kRowHeight;
        row.id = id;
        // Only the shown name is changed; manageLabel below keeps the stored name.
        row.name = profile.name == "已配对电脑" ? "历史配对电脑" : profile.name;
        // When unlocked, a row is off if the receiver keeps its selection or a connect request for
        // it runs; connectingHost "a" disables only row "a". Disabled rows are drawn at alpha
        // 0.55.
        row.enabled = locked ? ask(cb.canConnectWhileLocked, false, id)
                             : !ask(cb.keepsSelection, false, id) && connectingHost != id;
        row.alpha = row.enabled ? 1 : 0.55;
        row.manageEnabled = !locked;
        row.manageLabel = "管理“" + profile.name + "”";
        std::string status;
        // The first that applies wins: the cowork status while locked, then a live route, then the
        // active computer's state.
        if (locked) {
            status = ask(cb.coworkStatus, std::string{}, id);
        } else if (const auto route = ask(cb.actualRoute, std::optional<std::string>{}, id)) {
            status = "已连接 · " + *route;
        } else if (active.id == id) {
            status = active.connected ? "当前连接" : "正在连接 / 重试";
        } else {
            status = "点按连接";
        }
        const auto readiness = ask(cb.remoteReadiness, ComputerReadiness{}, id);
        // A caption from the receiver replaces the default readiness text.
        const std::string readinessText =
            readiness.caption ? *readiness.caption
                              : (readiness.ready ? "跨网可用" : "仅局域网 · 尚未完成跨网配对");
        const bool marked = accountMarked && accountMarked(id);
        // For example, a marked Windows host that is the connected active one, with no route,
        // reads "Windows · 本账号已登记 · 当前连接", then the readiness line.
        row.caption = systemText(profile.hostOS) + (marked ? " · 本账号已登记" : "") + " · " + status + "\n" +
                      readinessText;
        content.blocks.push_back(std::move(row));
    }
    content.blocks.push_back(
        note("扫描电脑助手的配对二维码，或输入 Mac 局域网 IP "
             "并在电脑授权添加。优先使用局域网；已完成跨网配对的电脑在外出时自动使用 P2P "
             "或中继。局域网配对连续七天未成功使用需重新扫码。",
             kFinalNoteHeight));
    return content;
}

// Devices on other platforms are skipped even when their reference matches. A second match makes
// the result ambiguous, so none is returned.
std::optional<ProductAccountDevice> accountDeviceFor(const std::vector<ProductAccountDevice>& devices,
                                                     const std::string& hostRef) {
    std::optional<ProductAccountDevice> found;
    for (const auto& device : devices) {
        if ((device.platform != "macos" && device.platform != "windows") || device.host_ref != hostRef)
            continue;
        if (found) return std::nullopt;
        found = device;
    }
    return found;
}

}  // namespace slate
