#pragma once

// Marks what the platform library shares with the host and the module. Everything else is built
// with hidden visibility and stays inside the shared object that defines it.
#define CORVALEN_API __attribute__((visibility("default")))
