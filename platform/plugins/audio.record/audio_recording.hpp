#pragma once

#include "plugins/common/platform_service.hpp"

namespace corvalen::plugins::audio_record {

// Recording audio from an input device.
class AudioRecording : public PlatformService {};

// The service's active implementation.
[[nodiscard]] AudioRecording& active() noexcept;

// The plug-in's registration: installs the Linux implementation as the active one.
void registerPlugin();

}  // namespace corvalen::plugins::audio_record
