/*
 * Maps a title to an icon number by keyword search and draws that icon as white outlines into a
 * square ARGB pixel buffer. Each icon is laid out on a 32-unit grid that is scaled to the
 * requested pixel size, and index and image(title, scale) feed image(index, size, scale).
 * keywordGroups fixes which group wins when a title holds keywords from several groups. Drawing
 * goes through a cairo surface that borrows the buffer, and both are destroyed before the buffer
 * is handed to ui::Image.
 */
#include "screen/ActionIcon.h"

#include <cairo.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace slate {

namespace {

struct KeywordGroup {
    int icon;
    std::initializer_list<std::string_view> keywords;
};

// Tried in this order; "screen" (fit) therefore wins over "display".
const std::array<KeywordGroup, 12>& keywordGroups() {
    // Built once on first call; a title is matched against the groups in array order, then against
    // each group's keywords in order.
    static const std::array<KeywordGroup, 12> groups{{
        {15, {"账号", "account"}},
        {1, {"键盘", "密码", "keyboard", "input", "自动输入"}},
        {3, {"音频", "喇叭", "麦克风", "播放", "扬声", "speaker", "audio", "microphone"}},
        {8, {"摄像", "camera", "前置", "后置"}},
        {9, {"录屏", "record"}},
        {2,
         {"适配", "全屏", "缩放", "填满", "完整", "原始", "比例", "拉伸", "fit", "fill", "zoom", "screen",
          "尺寸"}},
        {5, {"连接", "配对", "扫一扫", "远程", "主机", "remote", "connect", "pair"}},
        {10, {"更新", "update"}},
        {11, {"窗口", "镜像", "扩展", "显示器", "mirror", "extend", "display"}},
        {0, {"触控", "鼠标", "光标", "跟随", "独占", "置前", "touch", "mouse", "cursor", "follow"}},
        {6, {"帮助", "关于", "说明", "help", "about", "guide"}},
        {7, {"反馈", "feedback"}},
    }};
    return groups;
}

// ASCII letters only: every keyword with letters is ASCII, and bytes of
// other UTF-8 characters must stay as they are.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Only bytes A to Z change, so the bytes of multibyte UTF-8 characters, all 0x80 or above,
        // can never be altered.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Lets unique_ptr release the cairo surface and context on every return path.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Corners are drawn clockwise from top right with radius r; the path is stroked at once, so each
// call draws one closed outline.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_stroke(cr);
}

// d is the diameter and (x, y) the top-left corner of its bounding box, so dot(cr, 6, 11, 2) fills
// a circle centred at (7, 12).
void dot(cairo_t* cr, double x, double y, double d) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + d / 2, y + d / 2, d / 2, 0, 2 * M_PI);
    cairo_fill(cr);
}

void oval(cairo_t* cr, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_translate(cr, x + w / 2, y + h / 2);
    cairo_scale(cr, w / 2, h / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);  // stroke with the unscaled line width
    cairo_stroke(cr);
}

void path(cairo_t* cr, std::initializer_list<std::pair<double, double>> points) {
    // An empty list returns before stroking, so no stray stroke is issued.
    if (points.size() == 0) return;
    bool first = true;
    for (const auto& [x, y] : points) {
        if (first) {
            cairo_move_to(cr, x, y);
            first = false;
        } else {
            cairo_line_to(cr, x, y);
        }
    }
    cairo_stroke(cr);
}

// Increasing angles, which on this y-down grid run clockwise on screen:
// from 0 to pi is the lower half of the circle.
void arc(cairo_t* cr, double cx, double cy, double radius, double from, double to) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, radius, from, to);
    cairo_stroke(cr);
}

void drawIcon(cairo_t* cr, int index) {
    switch (index) {
        case 0:  // pointer
            roundedRect(cr, 9, 3, 14, 25, 7);
            path(cr, {{16, 4}, {16, 11}});
            break;
        case 1:  // keyboard
            roundedRect(cr, 3, 7, 26, 19, 2);
            // Two rows of five key dots, 5 units apart.
            for (double y : {11.0, 16.0})
                for (double x : {6.0, 11.0, 16.0, 21.0, 26.0}) dot(cr, x, y, 2);
            path(cr, {{10, 22}, {22, 22}});
            break;
        case 2:  // fit
            roundedRect(cr, 4, 4, 24, 24, 2);
            path(cr, {{11, 4}, {11, 11}, {4, 11}});
            path(cr, {{21, 28}, {21, 21}, {28, 21}});
            break;
        case 3:  // speaker
            path(cr, {{4, 12}, {10, 12}, {17, 6}, {17, 26}, {10, 20}, {4, 20}, {4, 12}});
            oval(cr, 21, 10, 6, 12);
            break;
        case 5:  // computer
            roundedRect(cr, 3, 4, 26, 19, 2);
            path(cr, {{16, 23}, {16, 28}, {10, 28}, {22, 28}});
            break;
        case 6:  // help
            oval(cr, 4, 4, 24, 24);
            path(cr, {{12, 11}, {14, 8}, {19, 8}, {21, 12}, {16, 17}, {16, 19}});
            dot(cr, 15, 23, 2);
            break;
        case 7:  // feedback
            roundedRect(cr, 4, 5, 24, 19, 2);
            path(cr, {{9, 24}, {9, 29}, {16, 24}});
            for (double x : {9.0, 15.0, 21.0}) dot(cr, x, 14, 2);
            break;
        case 8:  // camera
            roundedRect(cr, 3, 9, 26, 19, 2);
            roundedRect(cr, 10, 5, 12, 4, 2);
            oval(cr, 11, 13, 10, 10);
            break;
        case 9:  // record
            roundedRect(cr, 3, 7, 26, 20, 2);
            dot(cr, 11, 11, 10);
            break;
        case 10:  // update
            path(cr, {{7, 12}, {16, 4}, {25, 12}});
            path(cr, {{16, 5}, {16, 23}});
            path(cr, {{5, 23}, {5, 28}, {27, 28}, {27, 23}});
            break;
        case 11:  // windows
            roundedRect(cr, 2, 4, 19, 17, 2);
            roundedRect(cr, 12, 12, 18, 17, 2);
            break;
        case 12:  // microphone
            roundedRect(cr, 11, 3, 10, 17, 5);
            arc(cr, 16, 16, 10, 0, M_PI);
            path(cr, {{16, 26}, {16, 30}});
            path(cr, {{11, 30}, {21, 30}});
            break;
        case 13:  // tablet speaker
            roundedRect(cr, 5, 2, 22, 28, 4);
            path(cr, {{10, 13}, {13, 13}, {18, 9}, {18, 23}, {13, 19}, {10, 19}, {10, 13}});
            break;
        case 14:  // louder
            path(cr, {{3, 12}, {8, 12}, {15, 6}, {15, 26}, {8, 20}, {3, 20}, {3, 12}});
            path(cr, {{21, 11}, {29, 11}});
            path(cr, {{25, 7}, {25, 15}});
            arc(cr, 15, 16, 10, 0.3, 1.1);
            break;
        case 15:  // account
            oval(cr, 11, 4, 10, 10);
            // The quadratic curve as the equivalent cubic.
            cairo_move_to(cr, 5, 27);
            // A quadratic with control (16, 7) from (5, 27) to (27, 27) becomes a cubic whose
            // controls are each end plus two thirds of the way to (16, 7): about (12.33, 13.67)
            // and (19.67, 13.67).
            cairo_curve_to(cr, 5 + 2.0 / 3 * (16 - 5), 27 + 2.0 / 3 * (7 - 27), 27 + 2.0 / 3 * (16 - 27),
                           27 + 2.0 / 3 * (7 - 27), 27, 27);
            cairo_stroke(cr);
            break;
        // Index 4, and any number with no case, draws a 3 by 3 grid of 4-unit dots.
        default:  // 4 and anything unknown: the grid
            for (double y : {5.0, 14.0, 23.0})
                for (double x : {5.0, 14.0, 23.0}) dot(cr, x, y, 4);
            break;
    }
}

}  // namespace

int ActionIcon::index(std::string_view title) {
    const std::string lower = lowerAscii(title);
    for (const auto& group : keywordGroups()) {
        for (std::string_view keyword : group.keywords) {
            // A plain substring match: "Remote Account" gives 15, because the account group is
            // tried before the connect group.
            if (lower.find(keyword) != std::string::npos) return group.icon;
        }
    }
    return kDefault;
}

ui::Image ActionIcon::image(std::string_view title, double scale) {
    return image(index(title), 32, scale);
}

ui::Image ActionIcon::image(int index, double size, double scale) {
    // The negated tests also reject NaN; an edge above 4096 pixels returns an empty image rather
    // than allocating.
    if (!(size > 0) || !(scale > 0) || size * scale > 4096) return {};
    // For example, size 32 at scale 2 gives a 64-pixel side; a product below 0.5 rounds to 0 and
    // is turned away on the next line.
    const int side = static_cast<int>(std::lround(size * scale));
    if (side <= 0) return {};
    auto pixels = std::make_shared<ui::Image::Pixels>();
    pixels->width = side;
    pixels->height = side;
    // Zero pixels start fully transparent, so only the strokes show.
    pixels->argb.assign(static_cast<std::size_t>(side) * side, 0);
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels->argb.data()), CAIRO_FORMAT_ARGB32, side, side, side * 4));
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    // Maps the 32-unit design grid onto the side: at size 32 and scale 2 each unit becomes 2
    // pixels, so the 2-unit line width is 4 pixels.
    cairo_scale(cr.get(), size * scale / 32, size * scale / 32);
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
    cairo_set_line_width(cr.get(), 2);
    cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
    drawIcon(cr.get(), index);
    // Flushes pending drawing into the buffer before it is read.
    cairo_surface_flush(surface.get());
    // The context goes before the surface, and both before the pixels are moved out, so nothing
    // still points into the buffer.
    cr.reset();
    surface.reset();
    return ui::Image(std::move(pixels), scale);
}

}  // namespace slate
