#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Where an address lies among the objects the system loader has mapped (the host, its libraries,
// the module and what it loads), as a crash line says it: the object's file name, the offset into
// it that its debug file counts in (what addr2line and gdb take), and its build ID, which finds
// that debug file.
namespace corvalen::host {

// The most bytes of an object's file name that locate() gives: a file system's NAME_MAX and more.
inline constexpr std::size_t kMaxLocatedFileName = 256;

struct CodeLocation {
  std::string_view fileName;               // without the folder
  std::uintptr_t offset = 0;               // the address less the object's load bias
  std::span<const unsigned char> buildId;  // empty: it carries none
};

// Finds the loader's lookup that locate() asks, where the loader has one; where it has none
// (glibc 2.34), notes the objects mapped so far instead. At start, on the main thread.
void findObjectsForCrashes() noexcept;

// Where the loader has no lookup, notes the objects mapped now, the module and its libraries among
// them, in a table of fixed size (64 objects) that locate() reads: an object mapped later, or while
// the module's constructors run, is then in none. Main thread; nothing where the loader has one.
void noteObjectsForCrashes() noexcept;

// Before the loader maps the module: the loader knows it as `loaderName` (the private copy's
// name), a crash line by `fileName`, the name of the file it was copied from. Main thread.
void nameModuleForCrashes(std::string_view loaderName, std::string_view fileName) noexcept;

// The object that holds `address`; false where none does (or, without the loader's lookup, none
// noted does), or the loader knows it by no name or by one longer than a file name can be, where a
// crash line gives the bare address. Async-signal-safe and allocation-free: the loader's lookup
// (_dl_find_object) takes no lock, so a crash inside the loader cannot stop it, and the build ID is
// read from the object's own mapped notes; the noted objects are read as they were noted.
[[nodiscard]] bool locate(std::uintptr_t address, CodeLocation& into) noexcept;

}  // namespace corvalen::host
