#pragma once

#include <cstdint>
#include <variant>

#include "platform/integrity/module_layout.hpp"

namespace corvalen::integrity {

// The checksum of the module file `fd`, laid out as `layout` says, that its stamp slot holds once
// stamped: the CRC-32C of the bytes the loader uses, in this order: the ELF header, the program
// header table, then the file bytes of each loadable segment in the table's order. Wherever they
// appear, the ELF header's section-header fields (e_shoff, e_shnum, e_shstrndx), which `strip`
// rewrites and the loader never reads, and the slot's own checksum word count as zero bytes.
// Gives the checksum, or the errno of a read that failed (0: the file ended early).
[[nodiscard]] std::variant<std::uint32_t, int> moduleChecksum(int fd, const ModuleLayout& layout);

}  // namespace corvalen::integrity
