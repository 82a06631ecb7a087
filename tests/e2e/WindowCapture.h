#pragma once
// The receiver's window as it is on the test's X display at this moment:
// its place found with xdotool, its pixels grabbed with ffmpeg's x11grab.
// The receiver's --screenshot writes only the last content when the program
// stops; this lets a test look at several moments of one run.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "e2e/PngImage.h"
#include "e2e/XvfbDisplay.h"
#include "support/ShellScript.h"

namespace slate::test {

struct WindowCapture {
    RgbImage image;       // empty when the window could not be grabbed
    std::string problem;  // why, for the failure message
};

// Grabs the window titled "Slate Receiver" on `display` into `png` and
// reads it back.
inline WindowCapture captureReceiverWindow(const XvfbDisplay& display, const std::filesystem::path& png) {
    WindowCapture capture;
    const std::string on = "DISPLAY=" + display.name() + " ";
    const auto geometry = runShellScript(
        on + "timeout 20 xdotool search --sync --name 'Slate Receiver' getwindowgeometry --shell");
    auto field = [&](const char* name) -> std::optional<int> {
        std::smatch match;
        const std::regex pattern(std::string("(^|\n)") + name + "=(-?[0-9]+)");
        if (!std::regex_search(geometry.output, match, pattern)) return std::nullopt;
        return std::stoi(match[2]);
    };
    const auto x = field("X"), y = field("Y"), width = field("WIDTH"), height = field("HEIGHT");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) {
        capture.problem = "no window geometry: " + geometry.output;
        return capture;
    }
    std::error_code ignored;
    std::filesystem::remove(png, ignored);
    const auto grab = runShellScript("timeout 30 ffmpeg -nostdin -loglevel error -y -f x11grab -video_size " +
                                     std::to_string(*width) + "x" + std::to_string(*height) + " -i " +
                                     display.name() + "+" + std::to_string(*x) + "," + std::to_string(*y) +
                                     " -frames:v 1 '" + png.string() + "' 2>&1");
    capture.image = readPng(png);
    if (capture.image.width == 0) capture.problem = "x11grab wrote no picture: " + grab.output;
    return capture;
}

// Mean red, green and blue over a block of `image`.
struct MeanColour {
    double red = 0, green = 0, blue = 0;
};
inline MeanColour meanColour(const RgbImage& image, int x, int y, int width, int height) {
    return {image.mean(x, y, width, height, 0), image.mean(x, y, width, height, 1),
            image.mean(x, y, width, height, 2)};
}

}  // namespace slate::test
