#pragma once

#include "platform/async/task.hpp"

namespace corvalen {

// The application's entry routine, called by the host once per run after plug-in registration.
// It initialises the toolkit binding, then asks for the backend options; on Linux there are none,
// and the handle fails with that error.
async::Task<> main();

}  // namespace corvalen
