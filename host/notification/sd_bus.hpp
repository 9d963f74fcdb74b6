#pragma once

#include <cstdint>

// The few calls of libsystemd's sd-bus that a desktop notification takes, declared here from the
// library's stable, versioned ABI, so that the host builds where its development headers are
// missing; the library itself is loaded only when a notification is asked for. The types are the
// library's own (sd_bus and sd_bus_message stay incomplete), so that a test built against the
// real header can check that each call has exactly its type. The one type the library defines
// without a tag, sd_bus_error, has a twin of the same layout here.
extern "C" {
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;
}

namespace corvalen::host::sd_bus_abi {

struct Error {
  const char* name;
  const char* message;
  int needFree;
};

// Each call's type, and the symbol version it has been exported with since.
using New = int (*)(::sd_bus** bus);
using SetAddress = int (*)(::sd_bus* bus, const char* address);
using SetBusClient = int (*)(::sd_bus* bus, int isClient);
using Start = int (*)(::sd_bus* bus);
using IsReady = int (*)(::sd_bus* bus);
using Process = int (*)(::sd_bus* bus, ::sd_bus_message** message);
using GetFd = int (*)(::sd_bus* bus);
using GetEvents = int (*)(::sd_bus* bus);
using GetTimeout = int (*)(::sd_bus* bus, std::uint64_t* timeoutMicroseconds);
using MessageHandler = int (*)(::sd_bus_message* message, void* userData, Error* error);
using CallMethodAsync = int (*)(::sd_bus* bus, ::sd_bus_slot** slot, const char* destination,
                                const char* path, const char* interface, const char* member,
                                MessageHandler callback, void* userData, const char* types, ...);
using CloseUnref = ::sd_bus* (*)(::sd_bus* bus);

inline constexpr const char* kLibrary = "libsystemd.so.0";
inline constexpr const char* kBaseVersion = "LIBSYSTEMD_221";
inline constexpr const char* kIsReadyVersion = "LIBSYSTEMD_237";
inline constexpr const char* kCloseUnrefVersion = "LIBSYSTEMD_241";

}  // namespace corvalen::host::sd_bus_abi
