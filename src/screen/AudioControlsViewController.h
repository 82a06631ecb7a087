#pragma once
// The audio and video panel ("音视频"): six tiles (tablet speaker,
// microphone, tablet-only playback, the computer's camera, recording on the
// computer, speaker boost), a button that turns speaker and microphone off
// together, a status line and a fixed note, on a dark card shown as a
// popover beside the tool bar's media tile.
//
// The panel talks to neither the audio engine nor the host: it shows the
// state the screen gives it, turns taps into callbacks and marks a
// requested change as pending until the screen confirms it. It keeps one
// thing itself, the boost choice, in the user defaults.
//
// Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "screen/IconActionButton.h"
#include "screen/IconMenuController.h"

namespace slate {

// An on/off state holder that is never drawn: the tiles show it.
struct PanelSwitch {
    bool isOn = false;
    bool isEnabled = true;
    std::function<void()> valueChanged;
};

// A choice among items that is never drawn; -1 selects nothing.
struct PanelSegments {
    std::vector<std::string> items;
    int selected = -1;
    bool isEnabled = true;
    std::function<void()> valueChanged;
};

class AudioControlsViewController : public ui::ViewController {
public:
    static constexpr const char* kBoostPercentKey = "Quillaro.speakerBoostPercent";

    struct HostExtras {
        bool exclusive = false, exclusiveAvailable = false, canToggleExclusive = false;
        bool camera = false, cameraAvailable = false;
        bool recording = false, recordingAvailable = false;
    };

    // `size` is the card's size (the panel's own view in the layout below).
    AudioControlsViewController(std::shared_ptr<UserDefaults> defaults, ui::Size size);

    std::function<void(bool speaker, bool microphone)> onFeaturesChanged;
    std::function<void(int percent)> onSpeakerBoostChanged;
    std::function<void(bool)> onExclusiveSpeakerChanged;
    std::function<void(bool)> onComputerCameraChanged;
    std::function<void(bool)> onRecordingChanged;

    HostExtras hostExtras;
    bool confirmedSpeaker = false;
    bool confirmedMicrophone = false;
    std::optional<bool> pendingSpeaker;
    std::optional<bool> pendingMicrophone;
    std::string latestStatus;
    // The user's first preferred language is Chinese (the boost menu's
    // close label follows it).
    bool prefersChinese = true;

    bool audioAvailable() const { return audioAvailable_; }
    // Enables the speaker, microphone and boost holders (when loaded) and
    // synchronises the tiles.
    void setAudioAvailable(bool available);

    void refreshControls();
    void applyHostControls();
    void syncTiles();

    // ---- actions ----
    void closePanel();
    void tileTapped(int tag);
    void speakerChanged();
    void microphoneChanged();
    void exclusiveChanged();
    void cameraChanged();
    void recordingChanged();
    void speakerBoostChanged();
    void stopAll();

    // ---- read access for the screen and tests ----
    const std::vector<std::shared_ptr<IconActionButton>>& tiles() const { return tiles_; }
    const std::shared_ptr<ui::View>& card() const { return card_; }
    const std::shared_ptr<ui::Label>& status() const { return statusLabel_; }
    const std::shared_ptr<ui::Button>& stopButton() const { return stopButton_; }
    // Holds the tiles, the stop button, the status line and the note.
    const std::shared_ptr<ui::ScrollView>& grid() const { return gridScroll_; }
    const PanelSwitch& speakerSwitch() const { return speakerSwitch_; }
    const PanelSwitch& microphoneSwitch() const { return microphoneSwitch_; }
    const PanelSegments& boost() const { return speakerBoostControl_; }
    // The boost menu while it is shown (tag 5).
    std::weak_ptr<IconMenuController> boostMenu;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    std::string stateText(const ui::Label& label) const { return label.text(); }
    static std::string pendingDescription(const std::string& name, bool value);
    void switched(PanelSwitch& control, std::optional<bool>& pending, bool confirmed);
    void hostSwitched(PanelSwitch& control, ui::Label& label, const std::function<void(bool)>& callback);

    const std::shared_ptr<UserDefaults> defaults_;
    ui::Size size_;
    bool audioAvailable_ = true;

    PanelSwitch recordingSwitch_, exclusiveSwitch_, cameraSwitch_, speakerSwitch_, microphoneSwitch_;
    std::shared_ptr<ui::Label> recordingStateLabel_, exclusiveStateLabel_, cameraStateLabel_;
    std::shared_ptr<ui::Label> speakerStateLabel_, microphoneStateLabel_;
    std::shared_ptr<ui::Label> statusLabel_;
    PanelSegments speakerBoostControl_;

    std::shared_ptr<ui::View> card_;  // the panel as it is seen: radius 24, dark
    std::shared_ptr<ui::ScrollView> gridScroll_;
    std::shared_ptr<ui::Label> heading_;
    std::shared_ptr<ui::Button> closeButton_;
    std::shared_ptr<ui::Button> stopButton_;
    std::shared_ptr<ui::Label> noteLabel_;
    std::vector<std::shared_ptr<IconActionButton>> tiles_;
};

}  // namespace slate
