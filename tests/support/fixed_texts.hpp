#pragma once

#include <string>
#include <string_view>

// The texts a run shows, as the tests expect them byte for byte.
namespace corvalen::testing {

// The message of the error every read of the backend options raises on Linux.
inline constexpr std::string_view kMessage =
    "DefaultFirebaseOptions have not been configured for linux - you can reconfigure this by running the "
    "corvalen-options CLI again.";

// The host's report of how main ended on Linux, as standard error shows it.
inline const std::string kReport =
    "Unhandled error in main: UnsupportedOperation: " + std::string(kMessage) + "\n";

// The line a plug-in whose registration raised costs, as standard output shows it.
inline std::string failureLine(std::string_view identifier, std::string_view text) {
  std::string line = "`";
  line.append(identifier).append("` threw an error: ").append(text);
  line.append(". The app may not function as expected until you remove this plugin from corvalen.manifest\n");
  return line;
}

}  // namespace corvalen::testing
