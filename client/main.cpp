#include "main.hpp"

#include "firebase_options.hpp"
#include "toolkit/app_binding.hpp"

namespace corvalen {

async::Task<> main() {
  toolkit::AppBinding::ensureInitialized();
  [[maybe_unused]] const BackendOptions& options = DefaultFirebaseOptions::currentPlatform();
  co_return;
}

}  // namespace corvalen
