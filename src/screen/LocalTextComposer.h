#pragma once
// The local text composer: a card over the whole screen where the user
// writes and corrects text with the keyboard and input methods, then sends
// it to the host's current input field in one piece, with or without a
// following Enter. A row of remote keys works on the host's field
// meanwhile. It knows nothing of the receiver: it reports through the two
// callbacks the screen sets, and the screen's checks decide.
//
// Sending never loses the text: the draft is emptied and the composer
// closed only when `submit` accepts it; a refusal keeps both and shows a
// notice. A composer is used once. Main queue only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate {

// What the screen did with a submitted text.
enum class TextSubmission { accepted, refused };

class LocalTextComposer final : public ui::ViewController, public ui::TextViewDelegate {
public:
    // Remote keys by tag: title and key name.
    struct RemoteKey {
        const char* title;
        const char* name;
    };
    static constexpr RemoteKey kRemoteKeys[] = {
        {"全选", "selectAll"}, {"复制", "copy"}, {"剪切", "cut"}, {"粘贴", "paste"}, {"退格", "backspace"},
    };
    // Send-row titles by tag: send, send with Enter, cancel.
    static constexpr const char* kSendTitles[] = {"发送", "发送＋回车", "取消"};
    static constexpr const char* kRefusedNotice =
        "未能发送，文字仍在这里。请确认电脑已连接并显示画面后再试。";

    // `application` outlives the composer.
    static std::shared_ptr<LocalTextComposer> create(ui::Application& application);
    explicit LocalTextComposer(ui::Application& application);  // through create()

    // The text and whether Enter follows; answers whether it was taken.
    // Cleared once a text is accepted or the composer is cancelled.
    std::function<TextSubmission(const std::string&, bool)> submit;
    std::function<void(const std::string&)> remoteKey;

    // Ends the composer without sending.
    void cancel();
    // The send row (tags 0 to 2) and the remote keys (tags 0 to 4).
    void action(int tag);
    void remoteAction(int tag);
    // Moves the card above the keyboard.
    void keyboard(const ui::KeyboardFrameChange& change);

    void textViewDidChange(ui::TextView& view) override;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    // ---- read access for tests ----
    const std::shared_ptr<ui::TextView>& draftView() const { return draft; }
    const std::vector<std::shared_ptr<ui::Button>>& sendRow() const { return sendButtons; }
    std::shared_ptr<ui::Button> button(std::string_view title) const;
    const std::shared_ptr<ui::Label>& notice() const { return notice_; }
    ui::Rect cardFrame() const;
    bool isFinished() const { return finished; }

private:
    ui::Application& application_;

    std::shared_ptr<ui::View> panel;
    std::shared_ptr<ui::TextView> draft;
    std::vector<std::shared_ptr<ui::Button>> sendButtons;
    double bottom = -12;  // the card's bottom, from the safe area's bottom
    bool finished = false;

    std::shared_ptr<ui::View> card_;
    std::shared_ptr<ui::Label> title_;
    std::shared_ptr<ui::Label> subtitle_;
    std::shared_ptr<ui::Label> remoteCaption_;
    std::shared_ptr<ui::Label> notice_;
    std::vector<std::shared_ptr<ui::Button>> remoteButtons_;
    std::vector<std::shared_ptr<ui::Button>> sendRowButtons_;  // all three, cancel included
    std::shared_ptr<ui::KeyboardFrameObserver> keyboardObserver_;
    ui::Application::Subscription resignObserver_;
};

}  // namespace slate
