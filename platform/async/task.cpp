/*
 * Queues an error report on the main loop and returns its record; marking the record observed
 * before its turn comes suppresses the report.
 */
#include "async/task.hpp"

namespace corvalen::async::detail {

std::shared_ptr<PendingReport> scheduleReport(std::exception_ptr error) {
  auto report = std::make_shared<PendingReport>(PendingReport{std::move(error)});
  mainLoop().post([report] {
    if (!report->observed) {
      report->observed = true;
      mainLoop().reportUnhandled(report->error);
    }
  });
  return report;
}

}  // namespace corvalen::async::detail
