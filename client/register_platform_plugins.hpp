#pragma once

namespace corvalen {

// The start-up registration step: installs the Linux implementation of every plug-in the
// dependency manifest lists, in its order. Generated from the manifest at build time. Always
// returns normally.
void registerPlatformPlugins();

}  // namespace corvalen
