#pragma once

#include <span>

#include "client/register_all.hpp"

namespace corvalen {

// The start-up registration step: installs the Linux implementation of every plug-in the
// dependency manifest lists, in its order. Generated from the manifest at build time. Always
// returns normally.
void registerPlatformPlugins();

// The table it registers, generated with it: each plug-in in the manifest's order.
[[nodiscard]] std::span<const registration::Entry> pluginTable() noexcept;

}  // namespace corvalen
