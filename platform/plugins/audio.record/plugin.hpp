#pragma once

#include "platform/plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::audio_record {

// Recording audio from an input device.
class AudioRecording : public PlatformService {};
using Plugin = LinuxPlugin<AudioRecording>;

}  // namespace corvalen::plugins::audio_record
