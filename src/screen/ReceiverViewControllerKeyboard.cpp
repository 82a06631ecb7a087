// The remote keyboard and the local text composer: the keyboard button,
// the text strip that types straight into a locked host's sign-in screen
// (with its accessory bar and focus retries), the keyboard's frame and the
// composer that an unlocked host gets instead.
//
// The strip carries sign-in passwords: nothing here logs, stores or copies
// what is typed, and the strip is emptied on every hide and lock change.
#include <algorithm>

#include "platform/ui/Window.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

// The first focus try and each retry happen 0.05 s apart, counting down from 20. That gives 21
// tries in all, and about one second of waiting before focusKeyboard gives up and shows its status
// notice.
constexpr int kFocusRetries = 20;
constexpr double kFocusRetrySeconds = 0.05;
// The strip is this tall while the keyboard is up or requested, and 0 otherwise.
// floatingBarAreaAboveKeyboard also subtracts it, so the floating bar stays above the strip.
constexpr double kStripHeight = 42;
constexpr const char* kLockedHint = "输入 Windows 密码或 PIN，点 ↵ 确认";
constexpr const char* kUnlockedHint = "输入到电脑当前光标位置（中文确认后发送）";

}  // namespace

// This must run after keyboardButton and workspaceView exist, because both are used without a
// check. Every callback holds only a weak pointer, so the strip and button never keep the
// controller alive. refreshSecureKeyboard and keyboardLockStateChanged return early until
// keyboardInput is set here.
void ReceiverViewController::installKeyboard() {
    keyboardInput = std::make_shared<RemoteKeyboardTextView>();
    keyboardHint = std::make_shared<ui::Label>();
    keyboardHint->setFont(ui::Font::system(13));
    keyboardHint->setTextColor(ui::Color::lightGray());
    keyboardHint->setUserInteractionEnabled(false);
    keyboardHint->setHidden(true);
    workspaceView->addSubview(keyboardInput);
    workspaceView->addSubview(keyboardHint);

    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // Each piece of typed text goes out at once as text with no return and no ticket. While
    // canSendRemoteInput is false the text is dropped, not queued.
    keyboardInput->onText = [weak](const std::string& text) {
        auto self = weak.lock();
        if (self && self->canSendRemoteInput()) self->receiver->sendText(text, false, std::nullopt);
    };
    keyboardInput->onKey = [weak](const std::string& key) {
        auto self = weak.lock();
        if (self && self->canSendRemoteInput()) self->receiver->sendKey(key, std::nullopt);
    };
    // The hint acts as a placeholder. It shows only while the strip holds no text.
    keyboardInput->onDraftChanged = [weak] {
        auto self = weak.lock();
        if (self) self->keyboardHint->setHidden(!self->keyboardInput->text().empty());
    };
    keyboardButton->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->toggleKeyboard();
    });
    // The host's keyboard-focus reports open, close and move nothing here:
    // the keyboard follows the user's requests alone.
    configureKeyboardAccessory();
    refreshSecureKeyboard();
}

void ReceiverViewController::configureKeyboardAccessory() {
    // This uses the stored lock state. keyboardLockStateChanged calls the other overload with the
    // new state instead.
    configureKeyboardAccessory(secureKeyboard.locked);
}

// A new toolbar is built on every call and replaces the strip's previous accessory view. Unlocked,
// it has 10 items (select all, copy, paste, a flexible space and six keys). Locked, the first
// three are left out, which leaves 7 items.
void ReceiverViewController::configureKeyboardAccessory(bool locked) {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // This turns a member-function pointer into a button action. The action calls that member only
    // if the controller still exists.
    const auto on = [weak](void (ReceiverViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) (self.get()->*method)();
        };
    };
    using Self = ReceiverViewController;
    const auto plain = ui::BarButtonStyle::plain;
    std::vector<ui::BarItem> items;
    if (!locked) {
        items.push_back(ui::BarItem::button("全选", plain, on(&Self::sendSelectAll)));
        items.push_back(ui::BarItem::button("复制", plain, on(&Self::copySelection)));
        items.push_back(ui::BarItem::button("粘贴", plain, on(&Self::pasteSelection)));
    }
    items.push_back(ui::BarItem::flexibleSpace());
    items.push_back(ui::BarItem::button("←", plain, on(&Self::moveLeft)));
    items.push_back(ui::BarItem::button("→", plain, on(&Self::moveRight)));
    items.push_back(ui::BarItem::button("Tab", plain, on(&Self::sendTab)));
    items.push_back(ui::BarItem::button("↵", plain, on(&Self::sendReturn)));
    items.push_back(ui::BarItem::button("⌫", plain, on(&Self::sendDelete)));
    items.push_back(ui::BarItem::button("收起", ui::BarButtonStyle::done, on(&Self::hideKeyboard)));
    keyboardAccessory = std::make_shared<ui::Toolbar>();
    keyboardAccessory->setBarStyle(ui::BarStyle::black);
    // The width is taken from the workspace now. layoutKeyboard later corrects it whenever the
    // workspace width changes.
    keyboardAccessory->setFrame({0, 0, workspaceView->bounds().width, 44});
    keyboardAccessory->setItems(std::move(items));
    keyboardInput->setInputAccessoryView(keyboardAccessory);
}

void ReceiverViewController::sendSelectAll() {
    sendKeyboardKey("selectAll");
}

void ReceiverViewController::copySelection() {
    sendKeyboardKey("copy");
}

void ReceiverViewController::pasteSelection() {
    sendKeyboardKey("paste");
}

void ReceiverViewController::moveLeft() {
    sendKeyboardKey("left");
}

void ReceiverViewController::moveRight() {
    sendKeyboardKey("right");
}

void ReceiverViewController::sendTab() {
    sendKeyboardKey("tab");
}

void ReceiverViewController::sendReturn() {
    sendKeyboardKey("return");
}

void ReceiverViewController::sendDelete() {
    sendKeyboardKey("backspace");
}

// Every accessory key arrives here and goes through the same canSendRemoteInput gate as the strip.
// It is sent without a ticket.
void ReceiverViewController::sendKeyboardKey(const char* key) {
    if (canSendRemoteInput()) receiver->sendKey(key, std::nullopt);
}

// Before installKeyboard this does nothing. While locked, the button is enabled only when sign-in
// is ready. While unlocked, it needs a connection and enhancedInput. The label has three cases:
// unlocked, locked with the strip focused, and locked without focus.
void ReceiverViewController::refreshSecureKeyboard() {
    if (!keyboardInput) return;
    const bool locked = secureKeyboard.locked;
    keyboardButton->setEnabled(locked ? secureKeyboard.signInReady()
                                      : receiver->isConnected() && enhancedInput);
    const char* title = !locked ? "键盘" : keyboardInput->isFirstResponder() ? "收起键盘" : "输入密码";
    keyboardButton->setAccessibilityLabel(title);
    keyboardHint->setText(locked ? kLockedHint : kUnlockedHint);
}

// Having the strip as first responder decides the toggle. Otherwise requestKeyboard runs only when
// connected with enhancedInput, and the alert covers every other case. requestKeyboard can still
// do nothing, for example when locked before sign-in is ready.
void ReceiverViewController::toggleKeyboard() {
    if (keyboardInput->isFirstResponder()) {
        hideKeyboard();
    } else if (receiver->isConnected() && enhancedInput) {
        requestKeyboard();
    } else {
        auto alert = ui::AlertController::create(
            "请先连接电脑助手", "键盘需要配套的 澄川副屏助手。运行它并连接本 iPad 后，再点键盘。",
            ui::AlertController::Style::alert);
        alert->addAction({"知道了", ui::AlertActionStyle::normal, {}});
        present(alert, true);
    }
}

// There are two paths. Locked, it focuses the strip on the sign-in screen with retries. Unlocked,
// it collapses the strip and opens the full-screen composer, unless another controller is already
// presented.
void ReceiverViewController::requestKeyboard() {
    if (!receiver->isConnected() || !enhancedInput) return;
    if (secureKeyboard.locked) {
        if (!secureKeyboard.signInReady()) return;
        expandFloatingToolbar();
        keyboardRequested = true;
        // The pre-increment gives this request a new epoch, so retries still pending from an older
        // request stop at their epoch check.
        focusKeyboard(++keyboardRequestEpoch, kFocusRetries);
        return;
    }
    if (presentedViewController()) return;
    // The epoch bump and the cleared request stop any pending focus retry, so the strip cannot
    // grab focus under the composer.
    ++keyboardRequestEpoch;
    keyboardRequested = false;
    keyboardInput->resignFirstResponder();
    keyboardInput->setHidden(true);
    keyboardHint->setHidden(true);
    // The layout is forced before presenting, so the strip's frame already reflects the cleared
    // request.
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
    composeText();
}

void ReceiverViewController::composeText() {
    // Input the composer sends belongs to the host's state of this moment.
    const std::string ticket = receiver->secureInputTicket();
    // The ticket is read once at creation. Each submit or key is refused if the receiver's current
    // ticket has moved on, if the host has locked, or if the controller is gone. Text also needs
    // the application to be active, while remote keys do not check that.
    auto composer = LocalTextComposer::create(runtime_.application());
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    composer->submit = [weak, ticket](const std::string& text, bool withReturn) {
        auto self = weak.lock();
        if (!self || !self->canSendRemoteInput() || self->receiver->secureInputTicket() != ticket ||
            self->secureKeyboard.locked || !self->runtime_.application().isActive()) {
            return TextSubmission::refused;
        }
        // The captured ticket goes with the text, so the receiver can tie it to the host state it
        // was typed for.
        self->receiver->sendText(text, withReturn, ticket);
        return TextSubmission::accepted;
    };
    composer->remoteKey = [weak, ticket](const std::string& name) {
        auto self = weak.lock();
        if (!self || !self->canSendRemoteInput() || self->receiver->secureInputTicket() != ticket ||
            self->secureKeyboard.locked) {
            return;
        }
        self->receiver->sendKey(name, ticket);
    };
    composer->modalPresentationStyle = ui::ModalPresentationStyle::fullScreen;
    // Known before it appears: the keyboard its draft takes is its own.
    textComposer = composer;
    // present returning false clears the weak handle. Without this, keyboardFrameChanged and
    // updateKeyboardFocusRect would keep ignoring keyboard reports as if a composer were up.
    if (!present(composer, false)) textComposer.reset();
}

// Each call checks that its epoch is still current and that the request still stands. With nothing
// presented, it shows the strip, lays it out, raises it and tries to focus it. A failure, or a
// presented controller, schedules the next try with attempts - 1. At 0 it gives up and posts a
// status message naming how to retry.
void ReceiverViewController::focusKeyboard(std::int64_t epoch, int attempts) {
    if (!keyboardRequested || keyboardRequestEpoch != epoch || !receiver->isConnected() || !enhancedInput ||
        !workspaceView->window()) {
        return;
    }
    if (secureKeyboard.locked && !secureKeyboard.signInReady()) return;
    if (!presentedViewController()) {
        keyboardInput->setHidden(false);
        keyboardHint->setHidden(!keyboardInput->text().empty());
        // keyboardRequested is true here, so this layout gives the strip its 42-point height
        // before becomeFirstResponder is tried.
        view()->setNeedsLayout();
        view()->layoutIfNeeded();
        workspaceView->bringSubviewToFront(keyboardInput.get());
        workspaceView->bringSubviewToFront(keyboardHint.get());
        if (keyboardInput->isFirstResponder() || keyboardInput->becomeFirstResponder()) {
            refreshSecureKeyboard();
            return;
        }
    }
    // This is also reached when a controller is presented, so the retries wait for it to go away.
    if (attempts > 0) {
        std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
        runtime_.main().asyncAfter(kFocusRetrySeconds, [weak, epoch, attempts] {
            if (auto self = weak.lock()) self->focusKeyboard(epoch, attempts - 1);
        });
        return;
    }
    keyboardRequested = false;
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
    keyboardInput->setHidden(true);
    keyboardHint->setHidden(true);
    statusLabel->setText(secureKeyboard.locked ? "键盘未能打开，请点顶部“输入密码”重试。"
                                               : "键盘未能打开，请再点“更多 → 打开键盘”。");
    statusLabel->setHidden(false);
}

// The strip is emptied only while locked, where it holds a sign-in secret. An unlocked draft is
// kept. The epoch bump cancels any pending focus retries.
void ReceiverViewController::hideKeyboard() {
    if (!keyboardInput) return;
    if (secureKeyboard.locked) keyboardInput->empty();
    ++keyboardRequestEpoch;
    keyboardRequested = false;
    keyboardInput->resignFirstResponder();
    keyboardInput->setHidden(true);
    keyboardHint->setHidden(true);
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
    refreshSecureKeyboard();
}

void ReceiverViewController::clearKeyboardDraft() {
    if (keyboardInput) keyboardInput->empty();
}

void ReceiverViewController::cancelTextComposer() {
    if (auto composer = textComposer.lock()) composer->cancel();
    textComposer.reset();
}

// A change counts if either the stored lock state or the strip's secure-entry trait differs from
// the new value. So a strip whose traits lag behind the stored state is still brought in line. The
// composer is cancelled and the strip emptied before anything is rebuilt.
void ReceiverViewController::keyboardLockStateChanged(bool locked) {
    if (!keyboardInput) return;
    const bool changed = locked != secureKeyboard.locked || locked != keyboardInput->isSecureTextEntry();
    if (!changed) return;
    cancelTextComposer();
    keyboardInput->empty();
    hideKeyboard();
    // A sign-in picture belongs to the lock state it was shown for.
    if (locked != secureKeyboard.locked) secureKeyboard.frameReady = false;
    ui::TextInputTraits traits = keyboardInput->traits();
    traits.secureTextEntry = locked;
    traits.autocapitalization =
        locked ? ui::TextAutocapitalization::none : ui::TextAutocapitalization::sentences;
    traits.returnKeyType = locked ? ui::ReturnKeyType::go : ui::ReturnKeyType::defaultKey;
    keyboardInput->setTraits(traits);
    configureKeyboardAccessory(locked);
    // This rebuilds the keyboard's input views, so the new traits and accessory take effect.
    keyboardInput->reloadInputViews();
}

// This is ignored while a composer is alive or when the change has no end frame. The end frame is
// mapped into workspace coordinates and clipped to the bounds. For example, if it maps to y
// 700–1024 in a 1024-high workspace, the height is 324 and the occlusion's minY is 700.
void ReceiverViewController::keyboardFrameChanged(const ui::KeyboardFrameChange& change) {
    if (!textComposer.expired() || !change.endFrame) return;
    const auto inverse = workspaceView->transformToWindow().inverted();
    if (!inverse) return;
    const auto overlap = inverse->apply(*change.endFrame).intersection(workspaceView->bounds());
    const double previousHeight = keyboardHeight;
    keyboardOcclusion = overlap.value_or(ui::Rect{});
    keyboardHeight = overlap ? overlap->height : 0;
    // The zoom is saved only as the keyboard first appears. Later frame changes while it is up
    // keep the first saved zoom.
    if (keyboardHeight > 0 && !(previousHeight > 0))
        keyboardSavedZoom = std::make_pair(zoomScale, zoomOffset);
    // A zero height while a request is pending and nothing was shown before is a report that
    // arrives during focus retries, so it is ignored. Otherwise the request ends, the saved zoom
    // is restored and the pan state is cleared.
    if (keyboardHeight == 0 && (!keyboardRequested || previousHeight > 0)) {
        keyboardRequested = false;
        ++keyboardRequestEpoch;
        if (keyboardSavedZoom) {
            zoomScale = keyboardSavedZoom->first;
            zoomOffset = keyboardSavedZoom->second;
            keyboardSavedZoom.reset();
        }
        keyboardShift = 0;
        keyboardFocusRect.reset();
        keyboardTapPoint.reset();
        keyboardInput->setHidden(true);
        keyboardHint->setHidden(true);
    }
    const char* title = !secureKeyboard.locked ? "键盘" : keyboardHeight > 0 ? "收起键盘" : "输入密码";
    keyboardButton->setAccessibilityLabel(title);
    // applyZoom runs in every case, so the restored or unchanged zoom is applied whether the
    // keyboard rose or fell.
    if (keyboardHeight > 0) updateKeyboardFocusRect();
    applyZoom();
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
}

// While a composer is alive the keyboard belongs to it, so the picture is left alone.
void ReceiverViewController::updateKeyboardFocusRect() {
    if (!textComposer.expired()) return;
    // Nothing fills the focus slot: the host's focus reports are not used,
    // so this only undoes a keyboard pan.
    keyboardShift = 0;
    applyZoom();
}

// The keyboard-frame observer is tied to the current window. When the window changes, the old
// observer is dropped first, and none is kept while detached.
void ReceiverViewController::layoutKeyboard() {
    if (!keyboardInput) return;
    auto* window = workspaceView->window();
    if (window != keyboardObservedWindow) {
        keyboardObservedWindow = window;
        keyboardFrameObserver.reset();
        if (window) {
            std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
            keyboardFrameObserver =
                window->observeKeyboardFrame([weak](const ui::KeyboardFrameChange& change) {
                    if (auto self = weak.lock()) self->keyboardFrameChanged(change);
                });
        }
    }
    const ui::Rect w = workspaceView->bounds();
    // For example, in a 768-high workspace with the keyboard's top at 400, the strip spans y
    // 358–400. Without the keyboard it sits on the safe-area bottom with height 42 if requested,
    // or 0 otherwise.
    const double strip = keyboardHeight > 0 || keyboardRequested ? kStripHeight : 0;
    const double bottom =
        keyboardHeight > 0 ? keyboardOcclusion.minY() : w.maxY() - workspaceView->safeAreaInsets().bottom;
    keyboardInput->setFrame({w.x, bottom - strip, w.width, strip});
    // The hint is inset 9 points on each side, and its width is clamped so it never goes negative.
    keyboardHint->setFrame({w.x + 9, bottom - strip, std::max(w.width - 18, 0.0), strip});
    if (keyboardAccessory && keyboardAccessory->frame().width != w.width) {
        keyboardAccessory->setFrame(
            {keyboardAccessory->frame().x, keyboardAccessory->frame().y, w.width, 44});
    }
}

// Only an occlusion at least 80% of the workspace's width shrinks the area. For example, width
// 1000 and keyboard top 500 give a height of 458 with no bottom inset. A 320-wide occlusion leaves
// everything unchanged, and 160 is the smallest height returned.
std::pair<ui::Rect, ui::EdgeInsets> ReceiverViewController::floatingBarAreaAboveKeyboard() const {
    ui::Rect area = workspaceView->bounds();
    ui::EdgeInsets safe = workspaceView->safeAreaInsets();
    if (keyboardHeight > 0 && keyboardOcclusion.width >= 0.8 * area.width) {
        safe.bottom = 0;
        area.height = std::max(keyboardOcclusion.minY() - kStripHeight, 160.0);
    }
    return {area, safe};
}

}  // namespace slate
