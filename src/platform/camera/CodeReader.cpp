/*
 * Scans one grey-scale frame for QR codes with zbar and returns each decoded payload as a string.
 * It checks the frame's size, builds a scanner limited to QR codes in binary mode, wraps the
 * frame's bytes in a zbar image without copying them, and collects the symbols found. A bad frame,
 * a failed allocation or a scan that finds nothing all give an empty list.
 */
#include "platform/camera/CodeReader.h"

#include <zbar.h>

#include <memory>

namespace slate::camera {

std::vector<std::string> readQRCodes(const Frame& frame) {
    std::vector<std::string> texts;
    // The buffer must hold width × height bytes (640 × 480 needs 307200), so zbar never reads past
    // the end of a short one.
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.luma.size() < std::size_t(frame.width) * std::size_t(frame.height))
        return texts;
    std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
        zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
    if (!scanner) return texts;
    // Every symbology is switched off first, so that only QR codes are reported.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // Binary payloads are handed over as the bytes the code holds.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);

    std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(zbar::zbar_image_create(),
                                                                                   &zbar::zbar_image_destroy);
    if (!image) return texts;
    // Y800 is one byte of grey per pixel, rows packed, which matches Frame's luma layout.
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), unsigned(frame.width), unsigned(frame.height));
    // zbar only reads the buffer; no cleanup handler, the frame owns it.
    zbar::zbar_image_set_data(image.get(), frame.luma.data(), frame.luma.size(), nullptr);
    // zbar returns the number of symbols found: zero means none and a negative value is an error,
    // and both give the empty list.
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return texts;
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) continue;
        const char* data = zbar::zbar_symbol_get_data(symbol);
        const unsigned length = zbar::zbar_symbol_get_data_length(symbol);
        // The explicit length keeps payloads that contain zero bytes, which binary mode can
        // return.
        if (data) texts.emplace_back(data, length);
    }
    return texts;
}

}  // namespace slate::camera
