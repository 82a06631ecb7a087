#pragma once
// Colours, fonts and text attributes of the UI model.

#include <string>

namespace slate::ui {

// Straight (not premultiplied) red, green, blue and alpha, each 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;

    static Color rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
    // A grey: 0 is black, 1 is white.
    static Color white(double level, double a = 1) { return {level, level, level, a}; }
    static Color black() { return {0, 0, 0, 1}; }
    static Color clear() { return {0, 0, 0, 0}; }
    static Color lightGray() { return white(2.0 / 3.0); }
    static Color gray() { return white(0.5); }

    bool isClear() const { return !(alpha > 0); }
    friend bool operator==(const Color&, const Color&) = default;
};

enum class FontWeight { regular, medium, semibold, bold };

// The system font at a size in points; digits of a monospaced-digit font
// all take the same width, so changing numbers do not make text jitter.
struct Font {
    double size = 17;
    FontWeight weight = FontWeight::regular;
    bool monospacedDigits = false;

    static Font system(double size, FontWeight weight = FontWeight::regular) { return {size, weight, false}; }
    static Font monospacedDigitSystem(double size, FontWeight weight = FontWeight::regular) {
        return {size, weight, true};
    }
    friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment { left, center, right };

struct TextStyle {
    Font font;
    Color color = Color::black();
    TextAlignment alignment = TextAlignment::left;
    int maxLines = 1;  // 0: as many as the text needs
};

enum class LineCap { butt, round };

// How an image fills its view.
enum class ContentMode { scaleToFill, aspectFit, aspectFill, center };

}  // namespace slate::ui
