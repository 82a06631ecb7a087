#pragma once
// The program's --scan-image: the pairing scanner is shown one image as if
// its camera saw it. Its hint and alerts go to standard output, each alert
// is answered with its first button (the default), and a LAN computer it
// adds is selected, as --pair-code does.

#include <filesystem>
#include <memory>
#include <optional>

#include "hosts/PairingScanner.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/SecretStore.h"
#include "platform/camera/CameraCapture.h"
#include "receiver/VideoReceiver.h"

namespace slate::program {

// The image in `file` as the grey frame a camera would deliver; none (with
// a message on stderr) when it is not a readable PNG or JPEG image.
std::optional<camera::Frame> loadScanImage(const std::filesystem::path& file);

// Starts the scan on the main queue; the returned scanner must be kept
// until the program ends. None (with a message on stderr) when the file is
// not a readable PNG or JPEG image.
std::shared_ptr<PairingScanner> scanImage(VideoReceiver& receiver, const std::filesystem::path& file,
                                          std::shared_ptr<DispatchQueue> main,
                                          std::shared_ptr<SecretStore> secrets,
                                          std::shared_ptr<const Clock> clock, bool remotePairingAllowed);

}  // namespace slate::program
