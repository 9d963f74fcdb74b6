// Fuzzes the module file checks: whatever a file holds, the layout reader either refuses it with
// a defect, or accepts it with headers that keep every promise the host relies on (the program
// header table and each loadable segment inside the file, a stamp slot inside a note segment
// inside the file, the first stamp note there is, as a plain walk of the notes finds it), and the
// checksum of what it accepted is the CRC-32C of the bytes the loader uses, masked, as composed
// here from the input itself.
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "platform/abi/module_stamp.hpp"
#include "platform/integrity/crc32c.hpp"
#include "platform/integrity/module_checksum.hpp"
#include "platform/integrity/module_layout.hpp"

namespace {

using corvalen::integrity::LayoutDefect;
using corvalen::integrity::LayoutProblem;
using corvalen::integrity::ModuleLayout;

void check(bool kept) {
  if (!kept) {
    __builtin_trap();
  }
}

bool liesInside(std::uint64_t start, std::uint64_t length, std::uint64_t size) {
  return start <= size && length <= size - start;
}

// One memory file for the whole run, holding each input in turn.
int inputFile() {
  static const int fd = [] {
    const int made = ::memfd_create("module", MFD_CLOEXEC);
    if (made < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return made;
  }();
  return fd;
}

void holdInput(int fd, const std::uint8_t* data, std::size_t size) {
  check(::ftruncate(fd, 0) == 0);
  for (std::size_t written = 0; written < size;) {
    const ssize_t got = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    check(got > 0);
    written += static_cast<std::size_t>(got);
  }
}

std::uint64_t alignedTo(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Whether the note segments together span at most the file, the most the reader walks.
bool notesSpanAtMostTheFile(const ModuleLayout& layout, std::size_t size) {
  std::uint64_t span = 0;
  for (const Elf64_Phdr& segment : layout.segments) {
    if (segment.p_type == PT_NOTE) {
      if (segment.p_filesz > size - span) {
        return false;
      }
      span += segment.p_filesz;
    }
  }
  return true;
}

// Where the checksum word of the first stamp note lies, walked here over the input's bytes as the
// ELF format lays notes out: each note's name and description at its segment's alignment from
// the note's start, none in a segment outside the file or past a note that runs past its segment.
std::optional<std::uint64_t> firstStampWord(const ModuleLayout& layout, const std::uint8_t* data,
                                            std::size_t size) {
  for (const Elf64_Phdr& segment : layout.segments) {
    if (segment.p_type != PT_NOTE || !liesInside(segment.p_offset, segment.p_filesz, size)) {
      continue;
    }
    const std::uint64_t alignment = segment.p_align == 8 ? 8 : 4;
    std::uint64_t at = segment.p_offset;
    std::uint64_t left = segment.p_filesz;
    while (left >= 12) {
      std::uint32_t header[3];
      std::memcpy(header, data + at, sizeof header);
      const std::uint64_t description = alignedTo(12 + std::uint64_t{header[0]}, alignment);
      if (description > left || header[1] > left - description) {
        break;
      }
      if (header[0] == sizeof corvalen::abi::kStampOwner && header[1] == 8 &&
          header[2] == corvalen::abi::kStampNoteType &&
          std::memcmp(data + at + 12, corvalen::abi::kStampOwner, sizeof corvalen::abi::kStampOwner) == 0) {
        return at + description + 4;
      }
      const std::uint64_t step = std::min(alignedTo(description + header[1], alignment), left);
      at += step;
      left -= step;
    }
  }
  return std::nullopt;
}

// The stamp's note as it must lie in the input: inside a note segment inside the file, its owner
// and type before the description whose second word is the checksum.
void checkStamp(const ModuleLayout& layout, const std::uint8_t* data, std::size_t size) {
  const auto& slot = *layout.stamp;
  constexpr std::uint64_t kNoteStart = 28;  // the header and the padded owner, then the algorithm word
  check(slot.checksumOffset >= kNoteStart && liesInside(slot.checksumOffset, 4, size));
  const std::uint64_t note = slot.checksumOffset - kNoteStart;
  bool inNotes = false;
  for (const Elf64_Phdr& segment : layout.segments) {
    inNotes = inNotes ||
              (segment.p_type == PT_NOTE && liesInside(segment.p_offset, segment.p_filesz, size) &&
               note >= segment.p_offset && slot.checksumOffset + 4 <= segment.p_offset + segment.p_filesz);
  }
  check(inNotes);
  const corvalen::abi::StampNote wanted;
  corvalen::abi::StampNote found;
  std::memcpy(&found, data + note, sizeof found);
  check(found.ownerSize == wanted.ownerSize && found.descriptionSize == wanted.descriptionSize &&
        found.type == wanted.type &&
        std::memcmp(found.owner, wanted.owner, sizeof corvalen::abi::kStampOwner) == 0);
  check(found.algorithm == slot.algorithm && found.checksum == slot.checksum);
}

void checkLayout(const ModuleLayout& layout, const std::uint8_t* data, std::size_t size) {
  check(layout.fileSize == size && size >= sizeof(Elf64_Ehdr));
  check(std::memcmp(&layout.header, data, sizeof layout.header) == 0);
  check(layout.header.e_type == ET_DYN && layout.header.e_machine == EM_X86_64 &&
        layout.header.e_phentsize == sizeof(Elf64_Phdr) && layout.header.e_phnum == layout.segments.size() &&
        !layout.segments.empty());
  const std::uint64_t tableSize = layout.segments.size() * sizeof(Elf64_Phdr);
  check(liesInside(layout.header.e_phoff, tableSize, size));
  check(std::memcmp(layout.segments.data(), data + layout.header.e_phoff, tableSize) == 0);
  for (const Elf64_Phdr& segment : layout.segments) {
    check(segment.p_type != PT_LOAD || liesInside(segment.p_offset, segment.p_filesz, size));
  }
  if (layout.stamp) {
    checkStamp(layout, data, size);
  }
  if (notesSpanAtMostTheFile(layout, size)) {
    const std::optional<std::uint64_t> word = firstStampWord(layout, data, size);
    check(layout.stamp.has_value() == word.has_value() && (!word || layout.stamp->checksumOffset == *word));
  }
}

// The checksum from its definition, over a masked copy of the input.
std::uint32_t expectedChecksum(const ModuleLayout& layout, const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  std::memset(bytes.data() + offsetof(Elf64_Ehdr, e_shoff), 0, sizeof(Elf64_Ehdr::e_shoff));
  std::memset(bytes.data() + offsetof(Elf64_Ehdr, e_shnum), 0, 2 * sizeof(Elf64_Half));
  if (layout.stamp) {
    std::memset(bytes.data() + layout.stamp->checksumOffset, 0, sizeof(std::uint32_t));
  }
  using corvalen::integrity::extendCrc32cPortable;
  std::uint32_t crc = extendCrc32cPortable(0, bytes.data(), sizeof(Elf64_Ehdr));
  crc = extendCrc32cPortable(crc, bytes.data() + layout.header.e_phoff,
                             layout.segments.size() * sizeof(Elf64_Phdr));
  for (const Elf64_Phdr& segment : layout.segments) {
    if (segment.p_type == PT_LOAD) {
      crc = extendCrc32cPortable(crc, bytes.data() + segment.p_offset, segment.p_filesz);
    }
  }
  return crc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = inputFile();
  holdInput(fd, data, size);
  const auto read = corvalen::integrity::readModuleLayout(fd, size);
  if (const auto* problem = std::get_if<LayoutProblem>(&read)) {
    // Every read the checks make lies inside the file, which holds all its bytes.
    check(problem->defect != LayoutDefect::kUnreadable && problem->fileSize == size);
    check((problem->defect == LayoutDefect::kEmpty) == (size == 0));
    return 0;
  }
  const auto& layout = std::get<ModuleLayout>(read);
  checkLayout(layout, data, size);
  const auto checksum = corvalen::integrity::moduleChecksum(fd, layout);
  check(std::holds_alternative<std::uint32_t>(checksum));
  check(std::get<std::uint32_t>(checksum) == expectedChecksum(layout, data, size));
  return 0;
}
