/*
 * Binds the toolkit first, then reads the backend options; that read raises, so co_return is never
 * reached.
 */
#include "client/main.hpp"

#include "client/firebase_options.hpp"
#include "platform/toolkit/app_binding.hpp"

namespace corvalen {

async::Task<> main() {
  toolkit::AppBinding::ensureInitialized();
  [[maybe_unused]] const BackendOptions& options = DefaultFirebaseOptions::currentPlatform();
  co_return;
}

}  // namespace corvalen
