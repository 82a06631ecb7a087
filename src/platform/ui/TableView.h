#pragma once
// A table of rows in sections on a scroll view. Its data source gives the
// number of sections and rows, a cell for each row and an optional header
// view per section; its delegate hears which row the user picked. Rows and
// headers take the height their text needs (a cell's fitting height, a
// label header's measured text) or else the estimates. In the grouped style
// every section is a rounded block inset from the sides, with a header
// above it and space between sections; rows are separated by hairlines in
// the separator colour.
//
// A tap (a touch that ends within a few points of where it began) on a row
// selects it and tells the delegate; a drag scrolls. The data source and
// delegate are held weakly. Main queue only.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"

namespace slate::ui {

struct IndexPath {
    std::size_t section = 0;
    std::size_t row = 0;
    friend bool operator==(const IndexPath&, const IndexPath&) = default;
};

class TableViewCell : public View {
public:
    TableViewCell();

    // The row's text, on the left; wraps when its number of lines is 0.
    const std::shared_ptr<Label>& textLabel() const { return textLabel_; }
    // Shown on the right of the text; may be null.
    const std::shared_ptr<View>& accessoryView() const { return accessory_; }
    void setAccessoryView(std::shared_ptr<View> view);
    // Whether a selected row shows the highlight.
    bool showsSelection() const { return showsSelection_; }
    void setShowsSelection(bool shows) { showsSelection_ = shows; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

    // The height the cell needs at `width`: its text plus 12 points above
    // and below, at least 44.
    virtual double fittingHeight(double width) const;
    void layoutSubviews() override;
    void draw(Painter& painter) const override;

private:
    double textWidth(double width) const;

    std::shared_ptr<Label> textLabel_;
    std::shared_ptr<View> accessory_;
    bool showsSelection_ = true;
    bool selected_ = false;
};

class TableView;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual std::size_t numberOfSections(TableView&) { return 1; }
    virtual std::size_t numberOfRows(TableView&, std::size_t section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath path) = 0;
    // Null: the section has no header.
    virtual std::shared_ptr<View> headerView(TableView&, std::size_t /*section*/) { return nullptr; }
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual void didSelectRow(TableView&, IndexPath) {}
};

class TableView : public ScrollView {
public:
    enum class Style { plain, grouped };

    explicit TableView(Style style = Style::plain);

    Style style() const { return style_; }
    std::weak_ptr<TableViewDataSource> dataSource;
    std::weak_ptr<TableViewDelegate> delegate;
    // Used when a row or header cannot say how high it is.
    double estimatedRowHeight = 44;
    double estimatedSectionHeaderHeight = 28;
    Color separatorColor = Color::white(0.3);

    // Asks the data source again for everything and lays out.
    void reloadData();
    std::size_t numberOfSections() const { return sections_.size(); }
    std::size_t numberOfRows(std::size_t section) const;
    std::shared_ptr<TableViewCell> cellForRow(IndexPath path) const;
    std::shared_ptr<View> headerView(std::size_t section) const;
    // The row under a point of the table's own coordinates.
    std::optional<IndexPath> indexPathForRow(Point point) const;

    // The user picks a row: it is selected and the delegate told.
    void selectRow(IndexPath path);
    void deselectRow(IndexPath path, bool animated);
    std::optional<IndexPath> selectedRow() const { return selected_; }

    void layoutSubviews() override;
    void touchesBegan(const std::vector<Touch>& touches) override;
    void touchesEnded(const std::vector<Touch>& touches) override;
    void touchesCancelled(const std::vector<Touch>& touches) override;

private:
    struct Section {
        std::shared_ptr<View> header;
        std::vector<std::shared_ptr<TableViewCell>> cells;
        std::shared_ptr<View> block;  // the grouped style's rounded background
    };

    double headerHeight(const View& header, double width) const;

    Style style_;
    std::vector<Section> sections_;
    std::optional<IndexPath> selected_;
    std::optional<std::uint64_t> tapTouch_;
    Point tapStart_;  // window points
};

}  // namespace slate::ui
