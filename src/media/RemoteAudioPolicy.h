#pragma once
// The user's audio request that the screen sends to the host and to the
// audio controller.

namespace slate::media {

struct RemoteAudioPolicy {
    struct Features {
        bool speaker = false;
        bool microphone = false;
        friend bool operator==(const Features&, const Features&) = default;
    };
    Features requested;
};

}  // namespace slate::media
