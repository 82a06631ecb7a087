/*
 * Runs the audio and video popover. Five on/off holders and one boost choice are never drawn
 * themselves; six tiles show them instead. viewDidLoad builds the tiles, and refreshControls,
 * applyHostControls and syncTiles copy the state the screen has set into the holders, labels and
 * tiles. A tap on a tile flips its holder and runs that holder's valueChanged. Speaker and
 * microphone changes are kept as pending until the screen confirms them. Host changes only relabel
 * their tile and report to the screen. The boost tile opens a menu, and the choice is stored in
 * the user defaults.
 */
#include "screen/AudioControlsViewController.h"

#include <algorithm>
#include <array>

#include "media/SpeakerPlaybackBoost.h"
#include "platform/ui/CairoPainter.h"
#include "platform/ui/Window.h"
#include "screen/ActionIcon.h"
#include "screen/PopoverCard.h"

namespace slate {

namespace {


// The name shown on a tile and the number of the ActionIcon it draws.
struct TileSpec {
    const char* name;
    int icon;
};
// By tag.
constexpr std::array<TileSpec, 6> kTiles = {{
    {"iPad 喇叭", 3},
    {"麦克风", 12},
    {"仅 iPad 播放", 13},
    {"电脑摄像头", 8},
    {"录屏", 9},
    {"音量增强", 14},
}};
// Index i here and SpeakerPlaybackBoost::choices[i] describe the same choice. Both the menu and
// speakerBoostChanged go by the index alone.
constexpr const char* kBoostItems[] = {"原音量", "增强 150%", "增强 200%"};
constexpr const char* kNote =
    "喇叭开关只控制 iPad。仅 iPad 播放会关闭电脑声音。录屏保存到 Mac。音量增强仅作用于喇叭，不改变麦克风。";

std::shared_ptr<ui::Label> makeLabel() {
    return std::make_shared<ui::Label>();
}

}  // namespace

AudioControlsViewController::AudioControlsViewController(std::shared_ptr<UserDefaults> defaults,
                                                         ui::Size size)
    : defaults_(std::move(defaults)),
      size_(size),
      recordingStateLabel_(makeLabel()),
      exclusiveStateLabel_(makeLabel()),
      cameraStateLabel_(makeLabel()),
      speakerStateLabel_(makeLabel()),
      microphoneStateLabel_(makeLabel()),
      statusLabel_(makeLabel()),
      gridScroll_(std::make_shared<ui::ScrollView>()),
      heading_(makeLabel()),
      closeButton_(std::make_shared<ui::Button>()),
      stopButton_(std::make_shared<ui::Button>()),
      noteLabel_(makeLabel()) {
    modalPresentationStyle = ui::ModalPresentationStyle::popover;
    // selected stays −1 until viewDidLoad reads the stored value.
    speakerBoostControl_.items = {kBoostItems[0], kBoostItems[1], kBoostItems[2]};
}

void AudioControlsViewController::loadView() {
    auto backdrop = std::make_shared<PopoverBackdrop>();
    std::weak_ptr<AudioControlsViewController> weak = weakSelf(this);
    backdrop->onTouchOutside = [weak] {
        if (auto self = weak.lock()) self->closePanel();
    };
    setView(backdrop);
    // The card is made here, and viewDidLoad and the layout rely on it.
    card_ = std::make_shared<PopoverCard>();
    backdrop->addSubview(card_);
}

void AudioControlsViewController::viewDidLoad() {
    std::weak_ptr<AudioControlsViewController> weak = weakSelf(this);
    // Turns a member function into an action that does nothing once the controller is gone.
    const auto on = [weak](void (AudioControlsViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) (self.get()->*method)();
        };
    };
    // 1. The card: clear with a dark blur (drawn as its dark tint), rounded.
    card_->setBackgroundColor(popoverCardColor());
    card_->setCornerRadius(24);
    card_->setClipsToBounds(true);
    // 2. Heading and close button, then the grid.
    heading_->setText("音视频");
    heading_->setFont(ui::Font::system(20, ui::FontWeight::semibold));
    heading_->setTextColor(ui::Color::white(1));
    closeButton_->setTitle("×");
    closeButton_->setTitleFont(ui::Font::system(28));
    closeButton_->setTitleColor(ui::Color::white(1));
    closeButton_->setAccessibilityLabel("关闭音视频");
    closeButton_->addAction(ui::ControlEvent::touchUpInside, on(&AudioControlsViewController::closePanel));
    card_->addSubview(heading_);
    card_->addSubview(closeButton_);
    card_->addSubview(gridScroll_);
    // 3. The switches' value-changed actions.
    speakerSwitch_.valueChanged = on(&AudioControlsViewController::speakerChanged);
    microphoneSwitch_.valueChanged = on(&AudioControlsViewController::microphoneChanged);
    exclusiveSwitch_.valueChanged = on(&AudioControlsViewController::exclusiveChanged);
    cameraSwitch_.valueChanged = on(&AudioControlsViewController::cameraChanged);
    recordingSwitch_.valueChanged = on(&AudioControlsViewController::recordingChanged);
    // 4. The stored boost, 100 when absent or not one of the choices.
    std::int64_t stored = defaults_ ? defaults_->integer(kBoostPercentKey).value_or(0) : 0;
    const auto& choices = media::SpeakerPlaybackBoost::choices;
    auto at = std::find(choices.begin(), choices.end(), stored);
    if (at == choices.end()) at = choices.begin();
    speakerBoostControl_.selected = static_cast<int>(at - choices.begin());
    speakerBoostControl_.valueChanged = on(&AudioControlsViewController::speakerBoostChanged);
    // 5. The six tiles.
    const double scale = window() ? window()->scale() : 2;
    for (int tag = 0; tag < static_cast<int>(kTiles.size()); ++tag) {
        auto tile = std::make_shared<IconActionButton>();
        tile->setImage(ActionIcon::image(kTiles[static_cast<std::size_t>(tag)].icon, 32, scale));
        tile->setCornerRadius(16);
        tile->addAction(ui::ControlEvent::touchUpInside, [weak, tag] {
            if (auto self = weak.lock()) self->tileTapped(tag);
        });
        gridScroll_->contentView()->addSubview(tile);
        // Tiles are appended in tag order, so tiles_[tag] belongs to kTiles[tag]. syncTiles and
        // tileTapped both rely on this.
        tiles_.push_back(tile);
    }
    // 6. Stop button, status line and note.
    stopButton_->setTitle("关闭喇叭与麦克风");
    stopButton_->setTitleColor(ui::Color::rgb(1, 0.23, 0.19));
    stopButton_->setTitleFont(ui::Font::system(17));
    stopButton_->addAction(ui::ControlEvent::touchUpInside, on(&AudioControlsViewController::stopAll));
    statusLabel_->setFont(ui::Font::system(12));
    statusLabel_->setTextColor(ui::Color::white(1, 0.72));
    statusLabel_->setNumberOfLines(0);
    noteLabel_->setText(kNote);
    noteLabel_->setFont(ui::Font::system(11));
    noteLabel_->setTextColor(ui::Color::white(1, 0.58));
    noteLabel_->setNumberOfLines(0);
    gridScroll_->contentView()->addSubview(stopButton_);
    gridScroll_->contentView()->addSubview(statusLabel_);
    gridScroll_->contentView()->addSubview(noteLabel_);
    // 7.
    refreshControls();
    applyHostControls();
    setAudioAvailable(audioAvailable_);
}

void AudioControlsViewController::viewDidLayoutSubviews() {
    const ui::Rect area = view()->bounds();
    dimBeneathPopover(*view(), *this);
    const double W = size_.width;
    const double H = size_.height;
    // Above or below the media tile, whichever has room.
    const ui::Point origin = popoverCardOrigin(area, {W, H}, popoverSource, false);
    card_->setFrame({origin.x, origin.y, W, H});

    heading_->setFrame({18, 12, std::max(W - 76, 1.0), 32});
    closeButton_->setFrame({W - 54, 6, 44, 44});
    gridScroll_->setFrame({12, 58, std::max(W - 24, 1.0), std::max(H - 70, 1.0)});
    const double GW = gridScroll_->bounds().width;
    // The three columns have 8-point gaps. For GW = 300 each tile is (300 − 16) / 3 ≈ 94.7 wide,
    // at x = 0, 102.7 and 205.3. The rows sit at y = 0 and 118 and are 110 high, ending at 228,
    // above the stop button at 240.
    const double w = std::max((GW - 16) / 3, 1.0);
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        tiles_[i]->setFrame({(w + 8) * double(i % 3), 118.0 * double(i / 3), w, 110});
    stopButton_->setFrame({6, 240, GW - 12, 44});
    const double textWidth = std::max(GW - 12, 1.0);
    // The status height is the measured text height, at least 34 and at most 1000.
    const double statusHeight = std::max(
        std::min(ui::measureText(statusLabel_->text(), statusLabel_->font(), textWidth).height, 1000.0),
        34.0);
    statusLabel_->setFrame({6, 288, GW - 12, statusHeight});
    const double noteTop = 288 + statusHeight + 10;
    const double noteHeight = ui::measureText(noteLabel_->text(), noteLabel_->font(), textWidth).height;
    noteLabel_->setFrame({6, noteTop, GW - 12, noteHeight});
    // A panel shorter than all this (a short window) scrolls it.
    gridScroll_->setContentSize({GW, noteTop + noteHeight + 12});
}

void AudioControlsViewController::setAudioAvailable(bool available) {
    // The value is kept even before loading so viewDidLoad can apply it.
    audioAvailable_ = available;
    if (!isViewLoaded()) return;
    speakerSwitch_.isEnabled = available;
    microphoneSwitch_.isEnabled = available;
    speakerBoostControl_.isEnabled = available;
    syncTiles();
}

std::string AudioControlsViewController::pendingDescription(const std::string& name, bool value) {
    // Turning the microphone off gets its own wording. Every other case reads as the name followed
    // by "正在开启" or "正在关闭".
    if (name == "麦克风" && !value) return "已停止发送麦克风数据，正在关闭设备录音";
    return name + "正在" + (value ? "开启" : "关闭");
}

void AudioControlsViewController::refreshControls() {
    const auto show = [](PanelSwitch& control, ui::Label& label, std::optional<bool> pending,
                         bool confirmed) {
        // A pending request overrides the confirmed state, both for the holder and for its label.
        control.isOn = pending.value_or(confirmed);
        if (!pending) {
            label.setText(confirmed ? "已开启" : "已关闭");
        } else {
            label.setText(*pending ? "正在开启…" : "正在关闭…");
        }
    };
    show(speakerSwitch_, *speakerStateLabel_, pendingSpeaker, confirmedSpeaker);
    show(microphoneSwitch_, *microphoneStateLabel_, pendingMicrophone, confirmedMicrophone);
    std::vector<std::string> parts;
    if (pendingSpeaker) parts.push_back(pendingDescription("iPad 喇叭", *pendingSpeaker));
    if (pendingMicrophone) parts.push_back(pendingDescription("麦克风", *pendingMicrophone));
    std::string line;
    // Pending descriptions are joined with "；". For example, a speaker pending on and a microphone
    // pending off give "iPad 喇叭正在开启；已停止发送麦克风数据，正在关闭设备录音". With nothing pending, the line shows
    // latestStatus, or the synced text when latestStatus is empty.
    for (const auto& part : parts) line += (line.empty() ? "" : "；") + part;
    if (line.empty()) line = latestStatus.empty() ? "本机状态已同步" : latestStatus;
    statusLabel_->setText(line);
    syncTiles();
}

void AudioControlsViewController::applyHostControls() {
    const auto& h = hostExtras;
    exclusiveSwitch_.isOn = h.exclusive;
    // Exclusive playback can be toggled only when the host offers it and the screen also allows
    // the toggle.
    exclusiveSwitch_.isEnabled = h.exclusiveAvailable && h.canToggleExclusive;
    // The first matching case wins: unsupported, on, toggle allowed, and otherwise a hint to turn
    // the tablet speaker on first.
    exclusiveStateLabel_->setText(!h.exclusiveAvailable ? "当前电脑暂不支持"
                                  : h.exclusive ? "主机保持静音，切后台或断线后仍保持"
                                  : h.canToggleExclusive ? "开启后关闭主机声音"
                                                         : "请先开启 iPad 喇叭");
    cameraSwitch_.isOn = h.camera;
    cameraSwitch_.isEnabled = h.cameraAvailable;
    cameraStateLabel_->setText(!h.cameraAvailable ? "当前电脑暂不支持" : h.camera ? "已开启" : "已关闭");
    recordingSwitch_.isOn = h.recording;
    recordingSwitch_.isEnabled = h.recordingAvailable;
    recordingStateLabel_->setText(!h.recordingAvailable ? "当前电脑暂不支持"
                                  : h.recording         ? "正在录制，保存到 Mac"
                                                        : "录制文件保存到 Mac");
    syncTiles();
}

void AudioControlsViewController::syncTiles() {
    // Before viewDidLoad has built the six tiles, this returns at once, which also keeps view()
    // untouched while the view is not loaded.
    if (tiles_.size() != kTiles.size()) return;
    const PanelSwitch* switches[] = {&speakerSwitch_, &microphoneSwitch_, &exclusiveSwitch_, &cameraSwitch_,
                                     &recordingSwitch_};
    const ui::Label* labels[] = {speakerStateLabel_.get(), microphoneStateLabel_.get(),
                                 exclusiveStateLabel_.get(), cameraStateLabel_.get(),
                                 recordingStateLabel_.get()};
    for (std::size_t tag = 0; tag < 5; ++tag) {
        auto& tile = *tiles_[tag];
        tile.setTitle(std::string(kTiles[tag].name) + "\n" + labels[tag]->text());
        // A tile that cannot be used dims its icon (IconActionButton); one
        // that is on shows its icon light blue.
        tile.setEnabled(switches[tag]->isEnabled);
        // A highlighted tile brightens from 0.09 to 0.25 white.
        tile.setBackgroundColor(ui::Color::white(1, tile.isHighlighted() ? 0.25 : 0.09));
        tile.setTintColor(switches[tag]->isOn ? ui::Color::rgb(0.4, 0.85, 1.0, 1) : ui::Color::white(1));
    }
    auto& boostTile = *tiles_[5];
    const int selected = speakerBoostControl_.selected;
    const bool known = selected >= 0 && selected < static_cast<int>(speakerBoostControl_.items.size());
    boostTile.setTitle(std::string(kTiles[5].name) + "\n" +
                       (known ? speakerBoostControl_.items[static_cast<std::size_t>(selected)] : "原音量"));
    boostTile.setEnabled(speakerBoostControl_.isEnabled);
    boostTile.setBackgroundColor(ui::Color::white(1, 0.09));
    // Tile titles and the status text may change height, so the layout runs again and re-measures
    // them.
    view()->setNeedsLayout();
}

void AudioControlsViewController::closePanel() {
    if (presentingViewController()) dismiss(true);
}

void AudioControlsViewController::tileTapped(int tag) {
    PanelSwitch* switches[] = {&speakerSwitch_, &microphoneSwitch_, &exclusiveSwitch_, &cameraSwitch_,
                               &recordingSwitch_};
    if (tag >= 0 && tag < 5) {
        auto& control = *switches[tag];
        // A disabled holder ignores the tap, as a disabled switch would.
        if (!control.isEnabled) return;
        // The holder is flipped first and valueChanged runs after, in the same order a drawn
        // switch would use.
        control.isOn = !control.isOn;
        if (control.valueChanged) control.valueChanged();
        syncTiles();
        return;
    }
    if (tag != 5 || tiles_.size() != kTiles.size()) return;
    // The menu is sized to the window's bounds, or to 1024 × 768 points when there is no window.
    ui::Size screen{1024, 768};
    if (auto* w = window()) screen = {w->bounds().width, w->bounds().height};
    auto menu = IconMenuController::create("音量增强", "系统音量仍偏小时逐档增强，仅作用于喇叭。", screen);
    menu->bannerPlacementID = "volume-boost";
    menu->setPrefersChinese(prefersChinese);
    std::weak_ptr<AudioControlsViewController> weak = weakSelf(this);
    for (int i = 0; i < 3; ++i) {
        menu->addAction(std::make_shared<IconMenuAction>(
            kBoostItems[i], IconMenuAction::Style::normal, [weak, i](IconMenuAction&) {
                auto self = weak.lock();
                // Availability is checked again when the choice is made, because it may have
                // changed while the menu was open.
                if (!self || !self->speakerBoostControl_.isEnabled) return;
                self->speakerBoostControl_.selected = i;
                if (self->speakerBoostControl_.valueChanged) self->speakerBoostControl_.valueChanged();
                self->syncTiles();
            }));
    }
    menu->popoverSource = {tiles_[5], tiles_[5]->bounds()};
    // Only a weak reference is kept. The menu stays alive through presentation.
    boostMenu = menu;
    present(menu, true);
}

void AudioControlsViewController::switched(PanelSwitch& control, std::optional<bool>& pending,
                                           bool confirmed) {
    const auto old = pending;
    pending = control.isOn;
    // A first flip back to the confirmed state needs no pending mark. Once something is pending,
    // it stays pending even if flipped back. With confirmed off and pending on, flipping off
    // leaves it pending off until the screen confirms.
    if (!old && control.isOn == confirmed) pending.reset();
    refreshControls();
    // Reports both holders every time, not only the one that changed.
    if (onFeaturesChanged) onFeaturesChanged(speakerSwitch_.isOn, microphoneSwitch_.isOn);
}

void AudioControlsViewController::speakerChanged() {
    switched(speakerSwitch_, pendingSpeaker, confirmedSpeaker);
}

void AudioControlsViewController::microphoneChanged() {
    switched(microphoneSwitch_, pendingMicrophone, confirmedMicrophone);
}

void AudioControlsViewController::hostSwitched(PanelSwitch& control, ui::Label& label,
                                               const std::function<void(bool)>& callback) {
    // The holder has already flipped, but its label waits. Only applyHostControls, with new
    // hostExtras, sets the final text.
    label.setText("等待电脑确认…");
    if (callback) callback(control.isOn);
}

void AudioControlsViewController::exclusiveChanged() {
    hostSwitched(exclusiveSwitch_, *exclusiveStateLabel_, onExclusiveSpeakerChanged);
}

void AudioControlsViewController::cameraChanged() {
    hostSwitched(cameraSwitch_, *cameraStateLabel_, onComputerCameraChanged);
}

void AudioControlsViewController::recordingChanged() {
    hostSwitched(recordingSwitch_, *recordingStateLabel_, onRecordingChanged);
}

void AudioControlsViewController::speakerBoostChanged() {
    const auto& choices = media::SpeakerPlaybackBoost::choices;
    const int i = speakerBoostControl_.selected;
    // Guards against −1 or an index past the choices.
    if (i < 0 || i >= static_cast<int>(choices.size())) return;
    const int percent = choices[static_cast<std::size_t>(i)];
    // The boost is stored before the screen is told, and the result of the store is ignored.
    if (defaults_) (void)defaults_->set(kBoostPercentKey, percent);
    if (onSpeakerBoostChanged) onSpeakerBoostChanged(percent);
}

void AudioControlsViewController::stopAll() {
    const auto stop = [](std::optional<bool>& pending, bool confirmed) {
        // Anything pending, or a confirmed on, becomes pending off. A feature that is confirmed
        // off and not pending is left alone.
        if (pending) {
            pending = false;
        } else if (confirmed) {
            pending = false;
        }
    };
    stop(pendingSpeaker, confirmedSpeaker);
    stop(pendingMicrophone, confirmedMicrophone);
    refreshControls();
    // Reports off for both features even if neither was on.
    if (onFeaturesChanged) onFeaturesChanged(false, false);
}

}  // namespace slate
