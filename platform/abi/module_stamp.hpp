#pragma once

#include <cstdint>

// Where a module carries the checksum of its own bytes: an ELF note in its first loadable
// segment, which `corvalen-module-stamp` fills in after linking and the host verifies before the
// loader maps anything. Read through the program headers alone, so stripping a module keeps it.
namespace corvalen::abi {

inline constexpr char kStampOwner[] = "corvalen";
inline constexpr std::uint32_t kStampNoteType = 0x4d435243;  // "CRCM", little-endian

// What the note's checksum word holds.
// A stamped value lies many bits away from the unstamped one, so that damage to the word reads as
// damage, not as a module never stamped.
enum class StampAlgorithm : std::uint32_t {
  kUnstamped = 0,        // a slot the build has not stamped yet
  kCrc32c = 0x32435243,  // "CRC2": CRC-32C (Castagnoli) of the bytes the loader uses
};

// The note as it lies in the file: the ELF note header, its owner padded to four bytes, then the
// description, which is the algorithm and the checksum.
struct StampNote {
  std::uint32_t ownerSize = sizeof kStampOwner;
  std::uint32_t descriptionSize = 2 * sizeof(std::uint32_t);
  std::uint32_t type = kStampNoteType;
  char owner[12] = "corvalen";
  StampAlgorithm algorithm = StampAlgorithm::kUnstamped;
  std::uint32_t checksum = 0;
};
static_assert(sizeof(StampNote) == 32, "the note's layout is part of the module format");

}  // namespace corvalen::abi

// Declares the module's stamp slot: once in every module, at namespace scope. The section's name
// makes it an allocated note, which the linker places in a PT_NOTE segment of loadable bytes.
#define CORVALEN_MODULE_STAMP_SLOT()                    \
  [[gnu::used, gnu::section(".note.corvalen.checksum"), \
    gnu::aligned(4)]] static const ::corvalen::abi::StampNote corvalenModuleStamp {}
