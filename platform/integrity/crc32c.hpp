#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C (Castagnoli): the checksum modules are stamped with. It finds the damage that a bad copy,
// a full disk or a flipped bit leaves; it is no defence against someone who rewrites a module on
// purpose, who can stamp it again.
namespace corvalen::integrity {

// The CRC-32C of the bytes so far (`crc`, 0 for none) extended by `length` more bytes, so that
// extending the CRC of A by B gives the CRC of A followed by B. Uses the processor's CRC32
// instruction where it has one (SSE4.2), in three independent chains over long runs where it also
// has the carry-less multiply that joins them (PCLMUL), and a table otherwise.
[[nodiscard]] std::uint32_t extendCrc32c(std::uint32_t crc, const unsigned char* data,
                                         std::size_t length) noexcept;

// The CRC-32C of A followed by B, from the CRC-32C of A (`first`), that of B (`second`) and B's
// length in bytes: so that runs of bytes checksummed apart, in any order, make one checksum.
// Shifts the CRC of A past B's length by a carry-less multiply for each bit of it (PCLMUL) where
// the processor has one, and by the table of powers of x otherwise.
[[nodiscard]] std::uint32_t combineCrc32c(std::uint32_t first, std::uint32_t second,
                                          std::uint64_t secondLength) noexcept;

// What a processor offers of the instructions the ways below use.
struct Crc32cInstructions {
  bool crc32 = false;              // SSE4.2
  bool carrylessMultiply = false;  // PCLMUL
};

// This processor's, as the run time found out when the program started.
[[nodiscard]] Crc32cInstructions processorCrc32cInstructions() noexcept;

// The ways of computing it, for the tests that hold them to the same results: the table; the
// CRC32 instruction in one chain (SSE4.2); in three chains joined by carry-less multiplies (SSE4.2
// and PCLMUL).
using ExtendCrc32c = std::uint32_t (*)(std::uint32_t crc, const unsigned char* data,
                                       std::size_t length) noexcept;
[[nodiscard]] std::uint32_t extendCrc32cPortable(std::uint32_t crc, const unsigned char* data,
                                                 std::size_t length) noexcept;
[[nodiscard]] std::uint32_t extendCrc32cOneChain(std::uint32_t crc, const unsigned char* data,
                                                 std::size_t length) noexcept;
[[nodiscard]] std::uint32_t extendCrc32cThreeChains(std::uint32_t crc, const unsigned char* data,
                                                    std::size_t length) noexcept;

// The two ways of joining them, for the tests; the second needs SSE4.2 and PCLMUL.
using CombineCrc32c = std::uint32_t (*)(std::uint32_t first, std::uint32_t second,
                                        std::uint64_t secondLength) noexcept;
[[nodiscard]] std::uint32_t combineCrc32cPortable(std::uint32_t first, std::uint32_t second,
                                                  std::uint64_t secondLength) noexcept;
[[nodiscard]] std::uint32_t combineCrc32cHardware(std::uint32_t first, std::uint32_t second,
                                                  std::uint64_t secondLength) noexcept;

// The ways extendCrc32c and combineCrc32c take on a processor that offers `offered`: the fastest
// that uses nothing else.
[[nodiscard]] ExtendCrc32c extendCrc32cFor(Crc32cInstructions offered) noexcept;
[[nodiscard]] CombineCrc32c combineCrc32cFor(Crc32cInstructions offered) noexcept;

}  // namespace corvalen::integrity
