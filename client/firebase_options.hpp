#pragma once

namespace corvalen {

// The options the application would connect to its backend with. None are configured for any
// platform this application is built for, so no value of this type is ever made.
class BackendOptions;

// Where the application gets its backend options for the platform it runs on.
class DefaultFirebaseOptions {
 public:
  DefaultFirebaseOptions() = delete;

  // The options for the running platform. On Linux there are none: every read raises a fresh
  // errors::UnsupportedOperation.
  static const BackendOptions& currentPlatform();
};

}  // namespace corvalen
