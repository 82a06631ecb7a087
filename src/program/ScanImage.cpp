/*
 * Turns an image file into a camera frame and shows it to a pairing scanner that runs without a
 * screen. loadScanImage reads the file with a size cap, decodes it as a still image within pixel
 * bounds, and converts the RGBA pixels with frameFromRGBA. scanImage builds the scanner's services
 * around a SyntheticCamera and prints its hints, alerts and closing to standard output. Each alert
 * is answered later on the main queue with its first action. LAN and remote pairing codes go to
 * the receiver through a weak reference. The frame is fed only after the scanner has been loaded
 * and shown.
 */
#include "ScanImage.h"

#include <cstdio>
#include <string>

#include "media/StillImage.h"
#include "platform/AtomicFile.h"
#include "platform/camera/CameraCapture.h"
#include "receiver/LANPairingQR.h"

namespace slate::program {

namespace {

// The read stops at 32 << 20 bytes (32 MiB), and the decoder refuses pictures wider or taller than
// 8192 pixels.
constexpr std::size_t kMaxImageBytes = 32 << 20;
constexpr media::StillImageBounds kImageBounds{8192, 8192};

// One line per text: line breaks inside it are shown as "\n".
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Only '\n' is rewritten; a '\r' or any other control character is copied unchanged.
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void say(const std::string& line) {
    std::printf("scan: %s\n", line.c_str());
    // Flushed after every line so each one appears at once, even when standard output is a pipe.
    std::fflush(stdout);
}

}  // namespace

std::optional<camera::Frame> loadScanImage(const std::filesystem::path& file) {
    auto bytes = file::readWhole(file, kMaxImageBytes);
    if (!bytes) {
        std::fprintf(stderr, "receiver: cannot read %s: %s\n", file.c_str(), bytes.error().message().c_str());
        return std::nullopt;
    }
    auto image = media::decodeStillImage(*bytes, kImageBounds);
    if (!image) {
        std::fprintf(stderr, "receiver: %s is not a PNG or JPEG image we can read\n", file.c_str());
        return std::nullopt;
    }
    return camera::frameFromRGBA(image->width, image->height, image->rgba);
}

std::shared_ptr<PairingScanner> scanImage(VideoReceiver& receiver, const std::filesystem::path& file,
                                          std::shared_ptr<DispatchQueue> main,
                                          std::shared_ptr<SecretStore> secrets,
                                          std::shared_ptr<const Clock> clock, bool remotePairingAllowed) {
    auto frame = loadScanImage(file);
    if (!frame) return nullptr;
    auto camera = std::make_shared<camera::SyntheticCamera>();

    PairingScanner::Services services;
    services.mainQueue = main;
    services.clock = clock;
    services.camera = camera;
    services.secureLogin = std::make_shared<SecureLoginPairing>(std::move(secrets));
    // The alert callback has to be stored in `services` before the scanner exists, so it captures
    // this empty slot and the slot is filled after create. Holding a weak_ptr keeps the scanner's
    // own callback from keeping the scanner alive.
    auto scannerSlot = std::make_shared<std::weak_ptr<PairingScanner>>();
    services.presentAlert = [main, scannerSlot](const ScannerAlert& alert) {
        say("alert " + alert.title + " | " + oneLine(alert.message));
        if (alert.actions.empty()) return;
        const std::string first = alert.actions.front().title;
        // The choice runs as a separate main-queue task after presentAlert returns, not inside it.
        // If the scanner is gone by then, nothing is chosen.
        main->async([scannerSlot, first] {
            if (auto scanner = scannerSlot->lock()) {
                say("choose " + first);
                scanner->choose(first);
            }
        });
    };
    services.hintChanged = [](const std::string& hint) { say("hint " + hint); };
    services.closed = [] { say("closed"); };

    auto scanner = PairingScanner::create(std::move(services));
    *scannerSlot = scanner;
    std::weak_ptr<VideoReceiver> weakReceiver = receiver.shared_from_this();
    // The result is false only when the receiver is gone or refuses the enrollment. If the code
    // then fails to parse at the current wall time, or selectFreeLAN fails, the pairing still
    // counts as done.
    scanner->onLANPairing = [weakReceiver, clock](const std::string& code) {
        auto owner = weakReceiver.lock();
        if (!owner || !owner->enrollFreeLAN(code)) return false;
        if (auto parsed = LANPairingQR::parse(code, clock->wallMs()))
            (void)owner->selectFreeLAN(parsed->host);
        return true;
    };
    scanner->onRemotePairing = [weakReceiver](const std::string& code) {
        auto owner = weakReceiver.lock();
        return owner && owner->saveRemotePairing(code).has_value();
    };
    scanner->setRemotePairingAllowed(remotePairingAllowed);
    // The scanner must be loaded and shown before the camera delivers anything, so the single
    // frame is fed last.
    scanner->viewDidLoad();
    scanner->viewDidAppear();
    camera->feed(std::move(*frame));
    return scanner;
}

}  // namespace slate::program
