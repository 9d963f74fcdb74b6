#include "host/run.hpp"

#include <exception>
#include <string>
#include <string_view>

#include "async/event_loop.hpp"
#include "console/console.hpp"
#include "errors/text_form.hpp"

namespace corvalen::host {
namespace {

void report(std::string_view entry, const std::exception_ptr& error) {
  const errors::Description description = errors::describe(error);
  console::printErrorLine({"Unhandled error in ", entry, ": ", description.kind, ": ", description.text});
}

}  // namespace

ExitStatus run(const ModuleDescriptor& module) {
  async::EventLoop& loop = async::mainLoop();
  bool reported = false;
  // Everything the loop runs descends from main, so what it reports happened in main.
  loop.setUnhandledErrorHandler([&reported](const std::exception_ptr& error) {
    reported = true;
    report("main", error);
  });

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

  if (reported) {
    return ExitStatus::kUnhandledError;
  }
  if (!main.done()) {
    console::printErrorLine({"corvalen: main is still waiting, and nothing is left that could resume it"});
    return ExitStatus::kUnhandledError;
  }
  return ExitStatus::kCompleted;
}

}  // namespace corvalen::host
