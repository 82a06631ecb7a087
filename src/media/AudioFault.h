#pragma once
// An audio failure as the user and the logs see it: a domain
// ("LegacyMediaController.Audio", "LegacyAudioQueuePlayer"), a code and a
// description that follows the fixed prefix of the user's text.

#include <string>

namespace slate::media {

struct AudioFault {
    std::string domain;
    int code = 0;
    std::string description;
};

}  // namespace slate::media
