/*
 * Routes the audio-recording service's free functions through one file-local LinuxPlugin object:
 * active and activeImplementation read its active implementation, and registerPlugin calls its
 * install.
 */
#include "plugins/audio.record/audio_recording.hpp"
#include "plugins/common/linux_plugin.hpp"

namespace corvalen::plugins::audio_record {
namespace {

LinuxPlugin<AudioRecording> plugin;

}  // namespace

AudioRecording& active() noexcept {
  return plugin.active();
}
void registerPlugin() {
  plugin.install();
}
// Names whichever implementation active() returns at the moment of the call.
std::string_view activeImplementation() noexcept {
  return plugin.active().implementationName();
}

}  // namespace corvalen::plugins::audio_record
