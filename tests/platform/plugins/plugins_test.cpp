// The registration step generated from the application's own manifest, with the real plug-ins.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "register_platform_plugins.hpp"
#include "plugins/audio.record/audio_recording.hpp"
#include "plugins/files.pick/file_picking.hpp"
#include "plugins/files.select/file_selection.hpp"
#include "plugins/images.pick/image_picking.hpp"
#include "plugins/paths/app_paths.hpp"
#include "plugins/prefs/preferences.hpp"
#include "plugins/share/sharing.hpp"
#include "plugins/url.launch/url_launching.hpp"
#include "support/captured_stdout.hpp"

namespace corvalen {
namespace {

std::vector<std::string_view> activeImplementations() {
  return {plugins::files_pick::active().implementationName(),
          plugins::files_select::active().implementationName(),
          plugins::images_pick::active().implementationName(),
          plugins::paths::active().implementationName(),
          plugins::audio_record::active().implementationName(),
          plugins::share::active().implementationName(),
          plugins::prefs::active().implementationName(),
          plugins::url_launch::active().implementationName()};
}

TEST(RegisterPlatformPlugins, InstallsEveryLinuxImplementationSilently) {
  EXPECT_EQ(activeImplementations(), std::vector<std::string_view>(8, "unset"));
  std::string out;
  {
    testing::CapturedStdout captured;
    registerPlatformPlugins();
    out = captured.text();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(activeImplementations(), std::vector<std::string_view>(8, "linux"));
}

}  // namespace
}  // namespace corvalen
