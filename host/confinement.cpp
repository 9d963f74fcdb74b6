#include "host/confinement.hpp"

namespace corvalen::host {

void confineProcess() noexcept {}

}  // namespace corvalen::host
