/*
 * Checks and builds LAV1 audio packets: a size window, the four-byte prefix and the type byte at
 * offset 4, with the PCM copied unchanged after them.
 */
#include "media/AudioPacket.h"

#include <algorithm>

namespace slate::media {

bool isAudioPacket(ByteView packet, AudioPacketType type) {
    return packet.size() >= kAudioPacketMin && packet.size() <= kAudioPacketMax &&
           std::equal(kAudioProtocolPrefix.begin(), kAudioProtocolPrefix.end(), packet.begin()) &&
           packet[4] == static_cast<std::uint8_t>(type);
}

bool isPlayableSpeakerPacket(ByteView packet) {
    // An odd total length means whole 16-bit samples: 5 + 960 = 965 passes, while 5 + 961 = 966
    // does not.
    return isAudioPacket(packet, AudioPacketType::speaker) && packet.size() % 2 == 1;
}

Bytes makeAudioPacket(AudioPacketType type, ByteView pcm) {
    Bytes packet;
    packet.reserve(kAudioHeaderSize + pcm.size());
    packet.insert(packet.end(), kAudioProtocolPrefix.begin(), kAudioProtocolPrefix.end());
    packet.push_back(static_cast<std::uint8_t>(type));
    packet.insert(packet.end(), pcm.begin(), pcm.end());
    return packet;
}

}  // namespace slate::media
