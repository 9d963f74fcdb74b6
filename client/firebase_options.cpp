/*
 * Supplies backend options for the running platform; none exist here, so each call raises
 * UnsupportedOperation and returns no reference.
 */
#include "client/firebase_options.hpp"

#include "platform/errors/unsupported_operation.hpp"

namespace corvalen {

const BackendOptions& DefaultFirebaseOptions::currentPlatform() {
  throw errors::UnsupportedOperation(
      "DefaultFirebaseOptions have not been configured for linux - "
      "you can reconfigure this by running the corvalen-options CLI again.");
}

}  // namespace corvalen
