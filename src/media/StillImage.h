#pragma once
// Decoding of the still images a host sends (camera stills, cursor images,
// sign-in screen images). JPEG (libjpeg-turbo) and PNG (libpng) are read.
//
// Every image comes from the peer, so its size is read from the header
// first and checked against the caller's bounds before any pixel memory is
// allocated: a few bytes of PNG can declare 65535 x 65535 pixels.

#include <cstdint>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::media {

enum class StillImageFormat { jpeg, png };

enum class StillImageError {
    unsupportedFormat,  // neither JPEG nor PNG
    corrupt,            // the header or the image data does not decode
    tooLarge,           // the declared size lies outside the caller's bounds
};

struct StillImageHeader {
    StillImageFormat format = StillImageFormat::jpeg;
    int width = 0;
    int height = 0;
};

// Accepted pixel sizes: 1 to maxWidth wide and 1 to maxHeight high.
struct StillImageBounds {
    int maxWidth = 0;
    int maxHeight = 0;
};

// A decoded image: 8-bit RGBA rows, top to bottom, width * 4 bytes each.
struct StillImage {
    int width = 0;
    int height = 0;
    Bytes rgba;
};

// The format and pixel size from the image's header alone; decodes nothing.
Result<StillImageHeader, StillImageError> readStillImageHeader(ByteView data);

// Reads the header, refuses a size outside `bounds`, then decodes.
Result<StillImage, StillImageError> decodeStillImage(ByteView data, StillImageBounds bounds);

}  // namespace slate::media
