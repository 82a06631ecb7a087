#pragma once
// The receiver's screen when the program runs without a window: it prints
// what a screen would show, one line each, on standard output.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "receiver/VideoReceiver.h"

namespace slate::program {

class HeadlessReceiverDelegate final : public VideoReceiverDelegate {
public:
    void connectedDidChange(VideoReceiver&, bool connected) override {
        print(std::string("connected: ") + (connected ? "yes" : "no"));
    }
    void videoSizeDidChange(VideoReceiver&, VideoDimensions size) override {
        print("video: " + std::to_string(size.width) + "x" + std::to_string(size.height));
    }
    void inputSupportDidChange(VideoReceiver&, bool, bool) override {}
    void mediaSupportDidChange(VideoReceiver& receiver, bool supported, std::int64_t generation) override {
        if (onMediaSupport) onMediaSupport(receiver, supported, generation);
    }
    void mediaStatusDidChange(VideoReceiver&, const std::string& status) override {
        print("media: " + status);
    }
    // The receiver reports its status on every refresh; a line is printed
    // only when the text changes.
    void statusTextDidChange(VideoReceiver&, const std::string& text) override {
        if (text == lastStatus_) return;
        lastStatus_ = text;
        print("status: " + text);
    }
    void cursorPositionDidChange(VideoReceiver&, NormalizedPoint, bool) override {}
    void cursorImageDidChange(VideoReceiver&, const ReceiverImage&, NormalizedPoint,
                              NormalizedSize) override {}

    // The program's audio hears the host's media support here.
    std::function<void(VideoReceiver&, bool supported, std::int64_t generation)> onMediaSupport;

    static void print(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    std::optional<std::string> lastStatus_;  // main queue only
};

}  // namespace slate::program
