#pragma once

// Marks the platform's API: what the host exports to the module it loads. Everything else is built
// with hidden visibility and stays inside the object that defines it.
#define CORVALEN_API __attribute__((visibility("default")))
