/*
 * Builds --version's confinement line; e.g. ABI 3 without a filter gives "confinement: Landlock
 * ABI 3, no system-call filter".
 */
#include "host/texts/version.hpp"

namespace corvalen::host {

std::string confinementOffered(int landlockAbi, bool systemCallFilter) {
  std::string line = "confinement: ";
  line += landlockAbi > 0 ? "Landlock ABI " + std::to_string(landlockAbi) : "no Landlock";
  line += systemCallFilter ? ", system-call filter" : ", no system-call filter";
  return line;
}

}  // namespace corvalen::host
