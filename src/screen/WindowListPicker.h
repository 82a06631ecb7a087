#pragma once
// The host's movable windows, one section per application, for the user
// to pick the one to move. Shown over the full screen with a title, a
// status line and "取消" / "刷新列表" above the table. The screen marks it
// expired after 30 s: rows turn grey and picking one does nothing.
//
// Main queue only; the callbacks are the screen's.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "screenmodel/WindowTransferPolicy.h"

namespace slate {

class WindowListPicker final : public ui::ViewController,
                               public ui::TableViewDataSource,
                               public ui::TableViewDelegate {
public:
    using Item = WindowTransferPolicy::Item;
    struct Group {
        std::string app;
        std::vector<Item> items;
    };

    // `items` in the order to show; `direction` "in" or "out".
    static std::shared_ptr<WindowListPicker> create(std::vector<Item> items, std::string direction);
    WindowListPicker(std::vector<Item> items, std::string direction);  // through create()

    std::function<void(const std::string& windowID)> onSelect;
    std::function<void()> onCancel;
    std::function<void()> onRefresh;

    const std::vector<Group>& groups() const { return groups_; }
    const std::string& direction() const { return direction_; }
    bool isExpired() const { return expired_; }
    // The list is too old to use: grey rows, the expiry notice.
    void expire();
    void cancelTapped();
    void refreshTapped();

    // The texts shown.
    std::string titleText() const;
    std::string headerText(std::size_t section) const;
    std::string rowText(ui::IndexPath path) const;
    std::string rowAccessibilityLabel(ui::IndexPath path) const;
    const std::shared_ptr<ui::TableView>& tableView() const { return table_; }
    const std::shared_ptr<ui::Label>& status() const { return status_; }
    const std::shared_ptr<ui::Button>& cancelButton() const { return cancel_; }
    const std::shared_ptr<ui::Button>& refreshButton() const { return refresh_; }

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

    // ---- table ----
    std::size_t numberOfSections(ui::TableView&) override { return groups_.size(); }
    std::size_t numberOfRows(ui::TableView&, std::size_t section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath path) override;
    std::shared_ptr<ui::View> headerView(ui::TableView&, std::size_t section) override;
    void didSelectRow(ui::TableView& table, ui::IndexPath path) override;

private:
    const Item* item(ui::IndexPath path) const;
    std::size_t itemCount() const;

    std::vector<Group> groups_;
    std::string direction_;
    bool expired_ = false;

    std::shared_ptr<ui::TableView> table_;
    std::shared_ptr<ui::Label> title_;
    std::shared_ptr<ui::Label> status_;
    std::shared_ptr<ui::Button> cancel_;
    std::shared_ptr<ui::Button> refresh_;
};

}  // namespace slate
