#pragma once
// A frame sink that shows pictures in an SDL window. Decoding threads hand
// pictures in with deliver(); only the newest waits, so a slow window skips
// pictures instead of falling behind. The thread that owns the window (the
// program's main loop) calls draw() or present(), which uploads the waiting
// picture's planes into a streaming IYUV texture and draws it with its
// aspect ratio kept and black bars around it.
//
// On SDL's software renderer, which would turn the whole picture into RGB
// and then scale it, the picture is instead scaled in YUV to the size it
// is drawn at (nearest samples, as the renderer would take them; other
// layouts than 8-bit 4:2:0 through libswscale), so only the pixels shown
// are turned into RGB, a band of rows at a time while the band is in the
// processor's cache (PictureRgbConverter). A new picture is written
// that way straight into the window's own pixels, which that renderer draws
// into (no texture, no copy); drawn again without a new one (the views
// changed) it goes once into a texture in the window's format, which the
// renderer then copies as it is. A compositor that lays its views over the
// picture can have them blended onto each band before it is stored
// (drawInto with an overlay), while the band is still in the cache.

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Result.h"
#include "platform/SdlSoftwareOutput.h"
#include "platform/video/FfmpegPtr.h"
#include "platform/video/FrameSink.h"
#include "platform/video/FrameTimingLog.h"
#include "platform/video/PictureRgbConverter.h"
#include "platform/video/VideoPlacement.h"

namespace slate {

struct SoftwareOutput;

enum class SdlVideoError {
    textureFailed,     // the renderer could not make a texture of the picture's size
    conversionFailed,  // the picture's pixel format could not be converted to IYUV
    uploadFailed,
    drawFailed,
};

struct SdlTextureDeleter {
    void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};
using SdlTexturePtr = std::unique_ptr<SDL_Texture, SdlTextureDeleter>;

class SdlVideoSink final : public FrameSink {
public:
    // `renderer` belongs to the window's thread and must outlive the sink;
    // the sink is destroyed on that thread too (it owns a texture).
    // `frameReady` runs on the decoding thread when a picture arrives and
    // none was waiting, so the owner can wake its loop to draw it.
    // With `timing`, each picture's presentation is noted there.
    explicit SdlVideoSink(SDL_Renderer* renderer, std::function<void()> frameReady = {},
                          std::shared_ptr<FrameTimingLog> timing = nullptr);
    ~SdlVideoSink() override;

    void deliver(VideoFrame frame) override;

    // Window thread. Takes the waiting picture, if any, clears the output to
    // black and draws the current picture letterboxed. Drawing without a
    // picture just clears.
    Status<SdlVideoError> draw();
    // draw(), then SDL_RenderPresent and notePresented().
    Status<SdlVideoError> present();
    // Window thread, right after the renderer presented: notes the picture
    // uploaded since the last call as presented in the timing log, if any.
    void notePresented();
    std::shared_ptr<FrameTimingLog> timingLog() const override { return timing_; }
    // Window thread, for a compositor that draws the picture beneath its
    // own content: takes the waiting picture, if any, and draws the current
    // picture stretched onto `destination` (output pixels), clearing
    // nothing, so whatever the renderer already holds around it stays.
    // Without a picture it draws nothing.
    Status<SdlVideoError> drawInto(const SDL_Rect& destination);
    // Laid over each band of rows of a new picture written straight into
    // the window's pixels that it covers, before the band is stored there:
    // what the compositor blends over the picture goes on while the band
    // is in the processor's cache. Bands it does not cover are written to
    // the window as they are converted.
    using BandOverlay = slate::BandOverlay;
    // drawInto, with `overlay` over every band written straight into the
    // window; `overlaid` tells whether the picture went that way (the
    // overlay then lies over all of `destination`, or over every band
    // stored before a failure) or another way, without it.
    Status<SdlVideoError> drawInto(const SDL_Rect& destination, const BandOverlay& overlay, bool& overlaid);

    // A picture came, so drawInto covers its destination. Window thread.
    bool hasPicture() const;
    // A picture was delivered that no draw took yet. Any thread.
    bool pictureWaiting() const;
    // Where the current picture was last drawn, in output pixels.
    PixelRect placement() const { return placement_; }
    std::uint64_t framesShown() const { return shown_; }
    std::uint64_t framesSkipped() const;
    // Pictures written straight into the window's pixels on SDL's software
    // renderer, rather than through a texture. Window thread.
    std::uint64_t picturesWrittenStraight() const { return writtenStraight_; }

private:
    // Takes the waiting picture, if any: uploads its planes, or on the
    // software renderer keeps it for scaling. The last one stays.
    Status<SdlVideoError> takeWaiting();
    Status<SdlVideoError> upload(const VideoFrame& frame);
    // The current picture's size; empty before the first.
    VideoDimensions pictureSize() const;
    // Draws the current picture stretched onto `destination`.
    Status<SdlVideoError> drawPicture(const SDL_Rect& destination, const BandOverlay& overlay = {},
                                      bool* overlaid = nullptr);
    // Scales and converts the kept picture into the texture of that size.
    Status<SdlVideoError> scaleTo(int width, int height);
    // The picture's pixels at `width` x `height` into `pixels` (32-bit
    // xRGB, `pitch` bytes from one row to the next). Converted in bands,
    // each band goes through `overlay` (placed with its top left corner at
    // `origin`) before it is stored.
    Status<SdlVideoError> convert(const AVFrame& source, int width, int height, std::uint8_t* pixels, int pitch,
                                  const BandOverlay& overlay = {}, SDL_Point origin = {0, 0});

    // Whether `source` drawn onto `destination` can be written straight
    // into the window's pixels: in bands, wholly inside what the clip lets
    // through.
    static bool fitsStraight(const SoftwareOutput& output, const SDL_Rect& destination, const AVFrame& source);

    SDL_Renderer* const renderer_;  // not owned; outlives the sink
    const std::function<void()> frameReady_;

    mutable std::mutex mutex_;
    std::optional<VideoFrame> waiting_;  // guarded by mutex_
    std::uint64_t skipped_ = 0;          // guarded by mutex_

    // Window thread only.
    SdlTexturePtr texture_;
    VideoDimensions textureSize_;
    SwsContextPtr converter_;
    AVFramePtr converted_;
    PixelRect placement_;
    // The software renderer's way: the kept picture and its scaled copy.
    bool scaleOnCpu_ = false;
    std::optional<VideoFrame> kept_;
    bool keptScaled_ = false;  // the texture holds the kept picture at its size
    bool keptDrawn_ = false;   // the kept picture was written straight into the window once
    std::uint64_t writtenStraight_ = 0;
    SdlTexturePtr scaled_;
    VideoDimensions scaledSize_;
    PictureRgbConverter pictureConverter_;  // the kept picture into pixels at the size drawn
    std::uint64_t shown_ = 0;
    const std::shared_ptr<FrameTimingLog> timing_;
    std::uint64_t uploadedSample_ = 0;  // uploaded, not yet presented
};

}  // namespace slate
