#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host/sd_bus.hpp"

// With --notify, what the host reports on standard error (how main ended, or why it refused to go
// on, or what ended it) is also shown as a desktop notification, for a user who started corvalen
// from a menu and sees no terminal.
namespace corvalen::host {

// The calls of sd-bus a notice makes, found in the library once it is loaded.
struct SdBusCalls {
  sd_bus_abi::New busNew = nullptr;
  sd_bus_abi::SetAddress setAddress = nullptr;
  sd_bus_abi::SetBusClient setBusClient = nullptr;
  sd_bus_abi::Start start = nullptr;
  sd_bus_abi::IsReady isReady = nullptr;
  sd_bus_abi::Process process = nullptr;
  sd_bus_abi::Wait wait = nullptr;
  sd_bus_abi::SetMethodCallTimeout setMethodCallTimeout = nullptr;
  sd_bus_abi::CallMethod callMethod = nullptr;
  sd_bus_abi::CloseUnref closeUnref = nullptr;
};

class DesktopNotice {
 public:
  // Without --notify (`wanted` false), nothing. With it, everything a notice needs is made ready
  // here, before the module runs: libsystemd loaded, the session bus connected, and memory set
  // aside, so that even the terminate handler, or a run whose memory ran out, can still show its
  // line. Connecting and the call's answer share one time budget of two seconds, whatever the bus
  // does: without a bus, a service or an answer within it, nothing is shown, and nothing else
  // happens.
  explicit DesktopNotice(bool wanted) noexcept;
  DesktopNotice(const DesktopNotice&) = delete;
  DesktopNotice& operator=(const DesktopNotice&) = delete;
  DesktopNotice(DesktopNotice&&) = delete;
  DesktopNotice& operator=(DesktopNotice&&) = delete;
  ~DesktopNotice();

  // Shows the line made of `pieces`, as printed on standard error, once: a notice has one line.
  void show(std::initializer_list<std::string_view> pieces) noexcept;

  [[nodiscard]] bool wanted() const noexcept { return wanted_; }

 private:
  bool connect() noexcept;
  void disconnect() noexcept;

  bool wanted_;
  SdBusCalls calls_;
  ::sd_bus* bus_ = nullptr;
  std::chrono::microseconds budget_;
  std::string reserve_;
};

// `text` escaped for the markup that notification servers may read in a body: `&`, `<` and `>`.
[[nodiscard]] std::string escapedForMarkup(std::string_view text);

}  // namespace corvalen::host
