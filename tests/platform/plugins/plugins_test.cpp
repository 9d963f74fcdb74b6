// The registration step generated from the application's own manifest, with the real plug-ins.
// The plug-ins checked are the ones that manifest lists, whatever they are.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "register_platform_plugins.hpp"
#include "registered_services.hpp"
#include "support/captured_stdout.hpp"

namespace corvalen {
namespace {

TEST(RegisterPlatformPlugins, InstallsTheLinuxImplementationOfEveryListedPluginSilently) {
  ASSERT_FALSE(registeredServices().empty()) << "the manifest lists no plug-in";
  for (const RegisteredService& service : registeredServices()) {
    EXPECT_EQ(service.activeImplementation(), "unset") << service.identifier;
  }
  std::string out;
  {
    testing::CapturedStdout captured;
    registerPlatformPlugins();
    out = captured.text();
  }
  EXPECT_EQ(out, "");
  for (const RegisteredService& service : registeredServices()) {
    EXPECT_EQ(service.activeImplementation(), "linux") << service.identifier;
  }
}

}  // namespace
}  // namespace corvalen
