#pragma once

// A private session bus for the tests of --notify, with a notification service that writes down
// every call it gets, and the call a notification is, as the service writes it.
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/module_files.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"

namespace corvalen::testing {

// A dbus-daemon of its own, listening in a fresh directory, stopped when the object goes.
class SessionBus {
 public:
  SessionBus()
      : socket_(dir_.path() + "/bus"),
        daemon_("dbus-daemon",
                {"--config-file=" CORVALEN_BUS_CONFIG, "--nofork", "--address=unix:path=" + socket_}) {
    // The socket's file is there once it is bound, and takes connections once it listens: a bus
    // stopped in between would refuse them, as no bus at all does.
    if (!waitForFile(socket_, 20) || !waitUntilListening()) {
      throw std::runtime_error("the session bus did not start");
    }
  }

  [[nodiscard]] std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  void stop() const { daemon_.signal(SIGSTOP); }
  void resume() const { daemon_.signal(SIGCONT); }

 private:
  // Whether the kernel's table of Unix sockets shows one at the socket's path that listens (its
  // flags __SO_ACCEPTCON), within 20 s.
  [[nodiscard]] bool waitUntilListening() const {
    for (int tries = 0; tries < 2000; ++tries) {
      std::istringstream table(contentsOf("/proc/net/unix"));
      for (std::string line; std::getline(table, line);) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string skipped;
        std::string flags;
        fields >> skipped >> skipped >> skipped >> flags;
        if (line.ends_with(" " + socket_) && flags == "00010000") {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  std::string socket_;
  BackgroundProcess daemon_;
};

// The tests' notification service on `bus`: "record" answers and writes down each call, "slow"
// answers late and writes down each call whose caller still waited for that answer, "silent" owns
// the name and answers nothing.
class NotificationService {
 public:
  NotificationService(const SessionBus& bus, const char* mode)
      : calls_(bus.dir().path() + "/calls"),
        ready_(bus.dir().path() + "/ready"),
        service_("/usr/bin/python3", {CORVALEN_NOTIFICATION_RECORDER, mode, calls_, ready_},
                 {bus.environment()}) {
    if (!waitForFile(ready_, 20)) {
      throw std::runtime_error("the notification service did not start");
    }
  }

  // The calls so far, one JSON array a line.
  [[nodiscard]] std::string calls() const { return contentsOf(calls_); }

 private:
  std::string calls_;
  std::string ready_;
  BackgroundProcess service_;
};

// A run with --notify on a bus of its own whose service answers at once: the baseline that the
// time of a run whose notice cannot be shown is set against.
// `environment` is added to the run's.
class AnsweredRun {
 public:
  explicit AnsweredRun(std::vector<std::string> environment = {})
      : service_(bus_, "record"), environment_(std::move(environment)) {
    environment_.push_back(bus_.environment());
  }

  void operator()() const {
    static_cast<void>(runProcess(CORVALEN_HOST, {"--notify"}, ProcessOptions{{}, environment_}));
  }

 private:
  SessionBus bus_;
  NotificationService service_;
  std::vector<std::string> environment_;
};

// A bus at a socket beside `bus`'s that never says hello (silent_bus.py): "accept" takes each
// connection and answers nothing, "authenticate" answers the authentication and then nothing.
class SilentBus {
 public:
  SilentBus(const SessionBus& bus, const char* mode)
      : socket_(bus.dir().path() + "/silent"),
        ready_(bus.dir().path() + "/silent-ready"),
        server_("/usr/bin/python3", {CORVALEN_SILENT_BUS, mode, socket_, ready_}) {
    if (!waitForFile(ready_, 20)) {
      throw std::runtime_error("the silent bus did not start");
    }
  }

  [[nodiscard]] std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_; }

 private:
  std::string socket_;
  std::string ready_;
  BackgroundProcess server_;
};

// How a bus can take the connection and then say nothing: a daemon stopped in its tracks, a
// socket that accepts and says nothing, one that authenticates the peer and then says nothing.
enum class Silence { kStoppedDaemon, kAcceptsOnly, kAuthenticatesOnly };

// A bus that keeps `silence`: `bus` itself stopped, or a silent one in front of it, which
// `silent` then holds. Its address, as the environment gives it.
inline std::string silentBusAddress(const SessionBus& bus, Silence silence,
                                    std::unique_ptr<SilentBus>& silent) {
  if (silence == Silence::kStoppedDaemon) {
    bus.stop();
    return bus.environment();
  }
  silent = std::make_unique<SilentBus>(bus, silence == Silence::kAcceptsOnly ? "accept" : "authenticate");
  return silent->environment();
}

// The name of each silence's row.
inline std::string silenceName(Silence silence) {
  switch (silence) {
    case Silence::kStoppedDaemon: return "StoppedDaemon";
    case Silence::kAcceptsOnly: return "AcceptsOnly";
    case Silence::kAuthenticatesOnly: return "AuthenticatesOnly";
  }
  return {};
}

// `text` as a JSON string, as the service writes it: UTF-8 as it is, and no controls in the texts
// here, which leaves `"` and `\` to escape.
inline std::string json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// The call a notification of `body` (already escaped for markup) is, as the service writes it.
inline std::string notifyCall(std::string_view body) {
  std::string call = "[";
  call.append(json(kAppName)).append(", 0, ").append(json(kAppId)).append(", ");
  call.append(json(kNotificationSummary)).append(", ").append(json(body));
  call.append(", [], {\"desktop-entry\": ").append(json(kAppId)).append("}, -1]\n");
  return call;
}

}  // namespace corvalen::testing
