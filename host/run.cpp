#include "run.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "async/event_loop.hpp"
#include "console/console.hpp"
#include "errors/text_form.hpp"

namespace corvalen::host {
namespace {

void report(std::string_view entry, const std::exception_ptr& error) {
  const errors::Description description = errors::describe(error);
  console::printErrorLine({"Unhandled error in ", entry, ": ", description.kind, ": ", description.text});
}

// The host's handler for unhandled asynchronous errors, installed on the loop for as long as it
// lives. Everything the loop runs descends from main, so what it reports happened in main.
class UnhandledErrorReporter {
 public:
  explicit UnhandledErrorReporter(async::EventLoop& loop)
      : loop_(loop), previous_(loop.setUnhandledErrorHandler([this](const std::exception_ptr& error) {
          reported_ = true;
          report("main", error);
        })) {}
  UnhandledErrorReporter(const UnhandledErrorReporter&) = delete;
  UnhandledErrorReporter& operator=(const UnhandledErrorReporter&) = delete;
  UnhandledErrorReporter(UnhandledErrorReporter&&) = delete;
  UnhandledErrorReporter& operator=(UnhandledErrorReporter&&) = delete;
  ~UnhandledErrorReporter() { loop_.setUnhandledErrorHandler(std::move(previous_)); }

  [[nodiscard]] bool reported() const noexcept { return reported_; }

 private:
  async::EventLoop& loop_;
  async::EventLoop::UnhandledErrorHandler previous_;
  bool reported_ = false;
};

}  // namespace

ExitStatus run(const abi::ModuleDescriptor& module) {
  async::EventLoop& loop = async::mainLoop();
  const UnhandledErrorReporter reporter(loop);

  if (module.registerPlatformPlugins != nullptr) {
    try {
      module.registerPlatformPlugins();
    } catch (...) {
      report("registerPlatformPlugins", std::current_exception());
      return ExitStatus::kUnhandledError;
    }
  }

  async::Task<> main;
  try {
    main = module.main();
  } catch (...) {
    report("main", std::current_exception());
    return ExitStatus::kUnhandledError;
  }

  try {
    loop.runUntilIdle();
  } catch (...) {
    report("the event loop", std::current_exception());
    return ExitStatus::kUnhandledError;
  }

  if (reporter.reported()) {
    return ExitStatus::kUnhandledError;
  }
  if (!main.done()) {
    console::printErrorLine({"corvalen: main is still waiting, and nothing is left that could resume it"});
    return ExitStatus::kUnhandledError;
  }
  return ExitStatus::kCompleted;
}

}  // namespace corvalen::host
