// The registration step generated from the application's own manifest, with the real plug-ins.
// The plug-ins checked are the ones that manifest lists, whatever they are.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/register_platform_plugins.hpp"
#include "tests/support/captured_stdout.hpp"

namespace corvalen {
namespace {

TEST(RegisterPlatformPlugins, InstallsTheLinuxImplementationOfEveryListedPluginSilently) {
  ASSERT_FALSE(pluginTable().empty()) << "the manifest lists no plug-in";
  for (const registration::Entry& plugin : pluginTable()) {
    EXPECT_EQ(plugin.activeImplementation(), "unset") << plugin.identifier;
  }
  std::string out;
  {
    testing::CapturedStdout captured;
    registerPlatformPlugins();
    out = captured.text();
  }
  EXPECT_EQ(out, "");
  for (const registration::Entry& plugin : pluginTable()) {
    EXPECT_EQ(plugin.activeImplementation(), "linux") << plugin.identifier;
  }
}

}  // namespace
}  // namespace corvalen
