#pragma once

// What --version prints after the program's version: what this machine's kernel gives the
// confinement.
#include <string>

namespace corvalen::host {

// "confinement: Landlock ABI N, system-call filter", with "no Landlock" for an ABI of 0 and
// "no system-call filter" where the kernel, or a sandbox, gives none.
[[nodiscard]] std::string confinementOffered(int landlockAbi, bool systemCallFilter);

}  // namespace corvalen::host
