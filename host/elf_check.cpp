/*
 * Decides, before the system loader maps a module, whether the open file is one this host can
 * load, and returns the first thing that stops it as an English phrase. It reads up to one 64-bit
 * ELF header, checks the identification and machine, and only then requires the whole header, so a
 * short or foreign file can still name its machine. It then reads the program header table and
 * checks each loadable segment's file bytes against the file's size. readAt does every read, and
 * endOf states ends that would pass 2^64.
 */
#include "elf_check.hpp"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvalen::host {
namespace {

// Reads exactly `length` bytes at `offset`, resuming after short reads. Returns what kept it from
// doing so, or nothing.
std::optional<std::string> readAt(int fd, void* into, std::size_t length, off_t offset) {
  auto* at = static_cast<char*>(into);
  // Retries EINTR without moving, and continues after a short read from where it stopped.
  while (length > 0) {
    const ssize_t got = ::pread(fd, at, length, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::string("cannot read the file: ") + std::strerror(errno);
    }
    // Zero bytes before `length` is used up means the file is now shorter than the size given.
    if (got == 0) {
      return std::string("the file changed while it was read");
    }
    at += got;
    length -= static_cast<std::size_t>(got);
    offset += got;
  }
  return std::nullopt;
}

std::string_view machineName(unsigned machine) {
  switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC 64";
    case EM_S390: return "IBM S/390";
    case EM_MIPS: return "MIPS";
    case EM_SPARCV9: return "SPARC V9";
    case EM_IA_64: return "IA-64";
    case 258: return "LoongArch";  // EM_LOONGARCH, newer than this system's <elf.h>
    default: return {};
  }
}

std::string machineOf(unsigned machine) {
  const std::string_view name = machineName(machine);
  // A machine with no name is given by its number, as "ELF machine " followed by the number.
  return name.empty() ? "ELF machine " + std::to_string(machine) : std::string(name);
}

std::string_view typeName(unsigned type) {
  switch (type) {
    case ET_NONE: return "an ELF file of no type";
    case ET_REL: return "a relocatable object (.o)";
    case ET_EXEC: return "an executable";
    case ET_CORE: return "a core dump";
    default: return "an ELF file of an unknown type";
  }
}

// The half-word at `offset` of the identification-independent part of the header, read in the
// file's own byte order, so that a file for another machine can say which machine it is for.
unsigned halfWord(const unsigned char* header, std::size_t offset, bool bigEndian) {
  const unsigned first = header[offset];
  const unsigned second = header[offset + 1];
  // With bytes 0x12 then 0x34, big-endian gives 0x1234 and little-endian gives 0x3412.
  return bigEndian ? (first << 8U) | second : (second << 8U) | first;
}

// Where `length` bytes from `offset` end, said without wrapping round.
std::string endOf(std::uint64_t offset, std::uint64_t length) {
  // Checked before adding: with offset UINT64_MAX - 1 and length 4 the sum would wrap, so the text
  // is "past 2^64".
  return offset > UINT64_MAX - length ? std::string("past 2^64") : std::to_string(offset + length);
}

}  // namespace

std::optional<std::string> elfProblem(int fd, off_t size) {
  const auto fileSize = static_cast<std::uint64_t>(size);
  if (fileSize == 0) {
    return "the file is empty";
  }
  // The header is read once; its identification and e_machine are read first, so that a file for
  // another machine can say which machine it is for.
  unsigned char bytes[sizeof(Elf64_Ehdr)] = {};
  // A file shorter than the header fills only its own bytes, and the rest stay zero. `length`
  // records how many bytes are real, for the checks below.
  const std::size_t length = std::min<std::uint64_t>(sizeof bytes, fileSize);
  if (auto problem = readAt(fd, bytes, length, 0)) {
    return problem;
  }
  if (length < SELFMAG || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
    return "it is not an ELF file";
  }
  // 16 identification bytes, then e_type and e_machine at two bytes each, are enough to name the
  // machine.
  if (length < EI_NIDENT + 4) {  // the identification, then e_type and e_machine
    return "it is cut short inside its ELF header";
  }
  const unsigned char elfClass = bytes[EI_CLASS];
  const unsigned char encoding = bytes[EI_DATA];
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64) {
    return "its ELF header is damaged (class " + std::to_string(elfClass) + ")";
  }
  if (encoding != ELFDATA2LSB && encoding != ELFDATA2MSB) {
    return "its ELF header is damaged (data encoding " + std::to_string(encoding) + ")";
  }
  const unsigned machine = halfWord(bytes, EI_NIDENT + 2, encoding == ELFDATA2MSB);
  const std::string bits = elfClass == ELFCLASS64 ? "64-bit" : "32-bit";
  // Any one mismatch of machine, class or byte order is reported with the machine and word width
  // the file claims.
  if (machine != EM_X86_64 || elfClass != ELFCLASS64 || encoding != ELFDATA2LSB) {
    return "it is built for " + machineOf(machine) + " (" + bits +
           (encoding == ELFDATA2MSB ? ", big-endian" : "") + "); this host runs x86-64 (64-bit)";
  }
  if (bytes[EI_VERSION] != EV_CURRENT) {
    return "its ELF header is damaged (version " + std::to_string(bytes[EI_VERSION]) + ")";
  }
  // Only from here on is the whole 64-byte header needed.
  if (length < sizeof bytes) {
    return "it is cut short inside its ELF header";
  }
  Elf64_Ehdr header{};
  std::memcpy(&header, bytes, sizeof header);
  if (header.e_type != ET_DYN) {
    return "it is " + std::string(typeName(header.e_type)) + ", not a shared object";
  }
  if (header.e_phnum == 0) {
    return "it has no program headers";
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr)) {
    return "its program headers are " + std::to_string(header.e_phentsize) + " bytes each, not " +
           std::to_string(sizeof(Elf64_Phdr));
  }
  // e_phnum is 16 bits, so this product cannot overflow 64 bits.
  const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  // e_phoff is checked first so that the subtraction cannot underflow, and comparing against the
  // remainder avoids adding e_phoff to tableSize.
  if (header.e_phoff > fileSize || tableSize > fileSize - header.e_phoff) {
    return "its program header table lies outside the file (bytes " + std::to_string(header.e_phoff) +
           " to " + endOf(header.e_phoff, tableSize) + " of " + std::to_string(fileSize) + ")";
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (auto problem = readAt(fd, segments.data(), tableSize, static_cast<off_t>(header.e_phoff))) {
    return problem;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr& segment = segments[i];
    // Only loadable segments are mapped from the file, so only they are checked.
    if (segment.p_type != PT_LOAD) {
      continue;
    }
    // This uses the same non-wrapping test. For example, with fileSize 4096, p_offset 4000 and
    // p_filesz 200, 200 exceeds the 96 bytes left, so the segment is reported as ending at byte
    // 4200.
    if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset) {
      return "it is cut short or damaged: its loadable segment " + std::to_string(i) + " ends at byte " +
             endOf(segment.p_offset, segment.p_filesz) + ", past the end of the file (" +
             std::to_string(fileSize) + " bytes)";
    }
  }
  return std::nullopt;
}

}  // namespace corvalen::host
