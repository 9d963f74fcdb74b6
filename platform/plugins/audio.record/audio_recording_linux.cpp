#include "plugins/audio.record/audio_recording.hpp"
#include "plugins/common/service_slot.hpp"

namespace corvalen::plugins::audio_record {
namespace {

class LinuxAudioRecording final : public AudioRecording {
 public:
  [[nodiscard]] std::string_view implementationName() const noexcept override { return "linux"; }
};

ServiceSlot<AudioRecording> slot;
LinuxAudioRecording linuxImplementation;

}  // namespace

AudioRecording& active() noexcept {
  return slot.active();
}

void registerPlugin() {
  slot.install(linuxImplementation);
}

}  // namespace corvalen::plugins::audio_record
