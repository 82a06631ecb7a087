// The help tile: its menu (usage guide, updates note, About, feedback), the
// usage guide with the signing expiry, the About card, and the official web
// site's pages, which open only at addresses that pass OfficialPage's checks.
#include <sys/utsname.h>

#include <chrono>

#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "screen/AppAboutController.h"
#include "screen/IconMenuController.h"
#include "screen/OfficialPage.h"
#include "screen/ReceiverViewController.h"
#include "screen/SigningExpiry.h"

namespace slate {

namespace {

// Appended one per line in this order.
constexpr const char* kGuideLines[] = {
    "Windows 触屏：单指点按、滑动交给电脑处理。",
    "触控模式：点按点击，单指滑动滚动，长按后拖动。",
    "鼠标模式：单指拖动，双指滚动。",
    "捏合放大显示；放大后单指移动画面、双指滚动页面；点 1× 恢复。",
    "自动键盘开启时，点电脑输入框后尝试弹出；也可在“更多”打开键盘。中文确认后输入，⌫ 删除、↵ 回车。",
    "扩展屏点“窗口”，再选“移入 / 移出”，按应用和窗口标题选择窗口；Windows 还可开启远程办公窗口跟随。",
    "键盘需搭配 澄川副屏助手。",
};

constexpr const char* kRenewal =
    "到期前24小时，电脑后台会尝试无线续签，需要 iPad 与电脑在同一 Wi-Fi，且电脑助手保持运行。"
    "若签名已过期，可由电脑恢复，无需打开 iPad App。";

// Wall-clock seconds since the Unix epoch, which the expiry is compared against, unlike the
// runtime's uptime.
double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The kernel release from uname, or "unknown" when the call fails.
std::string systemVersion() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return names.release;
}

}  // namespace

void ReceiverViewController::showHelp() {
    const bool chinese = prefersChinese();
    const ui::Size screen = view()->window() ? view()->window()->size() : view()->bounds().size();
    auto menu = IconMenuController::create(chinese ? "帮助" : "Help", std::nullopt, screen);
    menu->bannerPlacementID = "help";
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // Captures by reference only while the menu is being built. Each action keeps a copy of the
    // weak pointer and of its callable, so the menu never holds the controller alive.
    const auto entry = [&](const char* zh, const char* en, std::function<void(ReceiverViewController&)> action) {
        menu->addAction(std::make_shared<IconMenuAction>(
            std::string(chinese ? zh : en), IconMenuAction::Style::normal, [weak, action](IconMenuAction&) {
                if (auto self = weak.lock()) action(*self);
            }));
    };
    entry("操作说明", "User Guide", [](ReceiverViewController& self) { self.showUsageGuide(); });
    // The note captures the language flag by value, so its text matches the menu it came from.
    entry("检查更新", "Check for Updates", [chinese](ReceiverViewController& self) {
        auto note = ui::AlertController::create(
            chinese ? "iPad 更新" : "iPad Updates",
            chinese ? "目前请通过 Mac 或 Windows 上的澄川副屏助手检查并更新 iPad 应用。"
                    : "For now, check for and install iPad app updates through QUILL Display Assistant on Mac "
                      "or Windows.");
        note->addAction({chinese ? "知道了" : "OK", ui::AlertActionStyle::normal, {}});
        self.present(note, true);
    });
    entry("关于我们", "About Us", [](ReceiverViewController& self) { self.showAboutUs(); });
    entry("反馈", "Feedback", [](ReceiverViewController& self) { self.showFeedback(); });
    menu->popoverSource = {helpButton, helpButton->bounds()};
    present(menu, true);
}

void ReceiverViewController::showUsageGuide() {
    std::optional<double> expiry;
    // Without a signing profile the expiry stays empty, and the description is given nullopt.
    if (services_.signingProfile) expiry = SigningExpiry::expiration(*services_.signingProfile);
    // Builds the expiry text, a blank line, each guide line, another blank line, then the renewal
    // note. The text is Chinese whatever language is preferred.
    std::string message = SigningExpiry::description(expiry, wallSeconds(), SigningExpiry::currentTimeZone());
    message += "\n\n";
    for (const char* line : kGuideLines) {
        message += line;
        message += "\n";
    }
    message += "\n";
    message += kRenewal;
    auto guide = ui::AlertController::create("操作说明", std::move(message));
    guide->addAction({"知道了", ui::AlertActionStyle::normal, {}});
    present(guide, true);
}

void ReceiverViewController::showAboutUs() {
    auto about = std::make_shared<AppAboutController>(services_.info, prefersChinese());
    about->popoverSource = {helpButton, helpButton->bounds()};
    present(about, true);
}

void ReceiverViewController::showFeedback() {
    OfficialPage::Feedback facts;
    facts.pad = true;  // the receiver runs as a tablet
    facts.appVersion = services_.info.string("CFBundleShortVersionString");
    facts.chinese = prefersChinese();
    facts.osVersion = systemVersion();
    // A host setting that forms no address opens nothing.
    if (auto address = OfficialPage::feedbackAddress(OfficialPage::host(), facts)) presentOfficialPage(*address);
}

void ReceiverViewController::presentOfficialPage(const std::string& address) {
    // Checks the address against the official host before opening. With no page opener, nothing
    // opens.
    if (!OfficialPage::accepts(address, OfficialPage::host())) return;
    if (!services_.pageOpener) return;
    log::info("Screen", "opening the official page %s", address.c_str());
    (void)services_.pageOpener->open(address);
}

}  // namespace slate
