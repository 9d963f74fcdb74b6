#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/abi/module_stamp.hpp"

// The headers of a module file, read from an open descriptor and checked before anything trusts
// them: the system loader maps segments as their headers say, and touching a page past the end of
// the file kills the process.
namespace corvalen::integrity {

// The module's stamp slot: where its checksum word lies in the file, and what the slot holds.
struct StampSlot {
  std::uint64_t checksumOffset = 0;
  abi::StampAlgorithm algorithm = abi::StampAlgorithm::kUnstamped;
  std::uint32_t checksum = 0;
};

struct ModuleLayout {
  std::uint64_t fileSize = 0;
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> segments;  // the program headers, all of them
  std::optional<StampSlot> stamp;    // the first note of the stamp's owner and type
};

// What keeps a file from being a module this host can load.
enum class LayoutDefect {
  kUnreadable,  // `error` says why (0: the file ended before its size)
  kEmpty,
  kNotElf,
  kCutInHeader,
  kDamagedClass,     // `value` is the class byte
  kDamagedEncoding,  // `value` is the data encoding byte
  kDamagedVersion,   // `value` is the version byte
  kForeignMachine,   // `value` is e_machine; `is64Bit` and `bigEndian` say the rest
  kNotSharedObject,  // `value` is e_type
  kNoProgramHeaders,
  kProgramHeaderSize,  // `value` is e_phentsize
  kTableOutside,       // the program header table: `start`, `length`
  kSegmentOutside,     // loadable segment number `value`: `start`, `length`
};

struct LayoutProblem {
  LayoutDefect defect = LayoutDefect::kUnreadable;
  std::uint64_t value = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t fileSize = 0;
  bool is64Bit = false;
  bool bigEndian = false;
  int error = 0;
};

// Reads the ELF header, the program headers and the stamp slot of the open file `fd`, `size` bytes
// long: a 64-bit little-endian x86-64 shared object whose program header table and loadable
// segments lie inside the file, or what is wrong with it.
[[nodiscard]] std::variant<ModuleLayout, LayoutProblem> readModuleLayout(int fd, std::uint64_t size);

// Reads exactly `length` bytes at `offset`, resuming after short reads and interruptions. Returns
// nothing, or the errno that stopped it (0: the file ended first).
[[nodiscard]] std::optional<int> readExactly(int fd, void* into, std::size_t length,
                                             std::uint64_t offset) noexcept;

}  // namespace corvalen::integrity
