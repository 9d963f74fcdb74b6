// Built only where libsystemd's own header is at hand: each call the host declares for itself must
// have exactly the type the header gives it, or this file does not compile.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <type_traits>

#include "host/notification/sd_bus.hpp"

namespace abi = corvalen::host::sd_bus_abi;

static_assert(std::is_same_v<abi::New, decltype(&sd_bus_new)>);
static_assert(std::is_same_v<abi::SetAddress, decltype(&sd_bus_set_address)>);
static_assert(std::is_same_v<abi::SetBusClient, decltype(&sd_bus_set_bus_client)>);
static_assert(std::is_same_v<abi::Start, decltype(&sd_bus_start)>);
static_assert(std::is_same_v<abi::IsReady, decltype(&sd_bus_is_ready)>);
static_assert(std::is_same_v<abi::Process, decltype(&sd_bus_process)>);
static_assert(std::is_same_v<abi::GetFd, decltype(&sd_bus_get_fd)>);
static_assert(std::is_same_v<abi::GetEvents, decltype(&sd_bus_get_events)>);
static_assert(std::is_same_v<abi::GetTimeout, decltype(&sd_bus_get_timeout)>);
// sd_bus_error has no tag to declare it by: its twin has the same members, in the same places.
// NOLINTBEGIN(misc-redundant-expression): that both sides are equal is what is checked
static_assert(std::is_standard_layout_v<abi::Error> && sizeof(abi::Error) == sizeof(sd_bus_error) &&
              alignof(abi::Error) == alignof(sd_bus_error));
static_assert(offsetof(abi::Error, name) == offsetof(sd_bus_error, name) &&
              std::is_same_v<decltype(abi::Error::name), decltype(sd_bus_error::name)>);
static_assert(offsetof(abi::Error, message) == offsetof(sd_bus_error, message) &&
              std::is_same_v<decltype(abi::Error::message), decltype(sd_bus_error::message)>);
static_assert(offsetof(abi::Error, needFree) == offsetof(sd_bus_error, _need_free) &&
              std::is_same_v<decltype(abi::Error::needFree), decltype(sd_bus_error::_need_free)>);
// NOLINTEND(misc-redundant-expression)
// The answer's handler and the asynchronous call take sd_bus_error, whose twin stands in for it.
using HandlerWithTheLibrarysError = int (*)(sd_bus_message*, void*, sd_bus_error*);
static_assert(std::is_same_v<HandlerWithTheLibrarysError, sd_bus_message_handler_t>);
static_assert(std::is_same_v<abi::MessageHandler, int (*)(sd_bus_message*, void*, abi::Error*)>);
static_assert(std::is_same_v<int (*)(sd_bus*, sd_bus_slot**, const char*, const char*, const char*,
                                     const char*, sd_bus_message_handler_t, void*, const char*, ...),
                             decltype(&sd_bus_call_method_async)>);
static_assert(std::is_same_v<abi::CallMethodAsync,
                             int (*)(sd_bus*, sd_bus_slot**, const char*, const char*, const char*,
                                     const char*, abi::MessageHandler, void*, const char*, ...)>);
static_assert(std::is_same_v<abi::CloseUnref, decltype(&sd_bus_close_unref)>);
