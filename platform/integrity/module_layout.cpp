#include "platform/integrity/module_layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalen::integrity {
namespace {

// The half-word at `offset` of the header, in the file's own byte order, so that a file for
// another machine can say which machine it is for.
unsigned halfWord(const unsigned char* header, std::size_t offset, bool bigEndian) {
  const unsigned first = header[offset];
  const unsigned second = header[offset + 1];
  return bigEndian ? (first << 8U) | second : (second << 8U) | first;
}

bool liesInside(std::uint64_t start, std::uint64_t length, std::uint64_t fileSize) {
  return start <= fileSize && length <= fileSize - start;
}

LayoutProblem problem(LayoutDefect defect, std::uint64_t value = 0) {
  LayoutProblem found;
  found.defect = defect;
  found.value = value;
  return found;
}

LayoutProblem unreadable(int error) {
  LayoutProblem found = problem(LayoutDefect::kUnreadable);
  found.error = error;
  return found;
}

// The identification and the fixed fields of the header, checked in the order that lets a file
// for another machine say what it is.
std::optional<LayoutProblem> headerProblem(const unsigned char* bytes, std::size_t length) {
  if (length < SELFMAG || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
    return problem(LayoutDefect::kNotElf);
  }
  if (length < EI_NIDENT + 4) {  // the identification, then e_type and e_machine
    return problem(LayoutDefect::kCutInHeader);
  }
  const unsigned char elfClass = bytes[EI_CLASS];
  const unsigned char encoding = bytes[EI_DATA];
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64) {
    return problem(LayoutDefect::kDamagedClass, elfClass);
  }
  if (encoding != ELFDATA2LSB && encoding != ELFDATA2MSB) {
    return problem(LayoutDefect::kDamagedEncoding, encoding);
  }
  const unsigned machine = halfWord(bytes, EI_NIDENT + 2, encoding == ELFDATA2MSB);
  if (machine != EM_X86_64 || elfClass != ELFCLASS64 || encoding != ELFDATA2LSB) {
    LayoutProblem foreign = problem(LayoutDefect::kForeignMachine, machine);
    foreign.is64Bit = elfClass == ELFCLASS64;
    foreign.bigEndian = encoding == ELFDATA2MSB;
    return foreign;
  }
  if (bytes[EI_VERSION] != EV_CURRENT) {
    return problem(LayoutDefect::kDamagedVersion, bytes[EI_VERSION]);
  }
  if (length < sizeof(Elf64_Ehdr)) {
    return problem(LayoutDefect::kCutInHeader);
  }
  return std::nullopt;
}

std::optional<LayoutProblem> tableProblem(const Elf64_Ehdr& header, std::uint64_t fileSize) {
  if (header.e_type != ET_DYN) {
    return problem(LayoutDefect::kNotSharedObject, header.e_type);
  }
  if (header.e_phnum == 0) {
    return problem(LayoutDefect::kNoProgramHeaders);
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr)) {
    return problem(LayoutDefect::kProgramHeaderSize, header.e_phentsize);
  }
  const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (!liesInside(header.e_phoff, tableSize, fileSize)) {
    LayoutProblem outside = problem(LayoutDefect::kTableOutside);
    outside.start = header.e_phoff;
    outside.length = tableSize;
    return outside;
  }
  return std::nullopt;
}

std::optional<LayoutProblem> segmentProblem(const std::vector<Elf64_Phdr>& segments, std::uint64_t fileSize) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Elf64_Phdr& segment = segments[i];
    if (segment.p_type == PT_LOAD && !liesInside(segment.p_offset, segment.p_filesz, fileSize)) {
      LayoutProblem outside = problem(LayoutDefect::kSegmentOutside, i);
      outside.start = segment.p_offset;
      outside.length = segment.p_filesz;
      return outside;
    }
  }
  return std::nullopt;
}

std::uint64_t alignedUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

constexpr std::uint64_t kNoteHeader = 3 * sizeof(std::uint32_t);

// What a search for the stamp finds: its slot, none, or the errno of a read that failed.
using StampSearch = std::variant<std::optional<StampSlot>, int>;

// Whether the search is over: the slot found, or a read failed.
bool endsTheSearch(const StampSearch& search) {
  return std::holds_alternative<int>(search) || std::get<std::optional<StampSlot>>(search);
}

// The slot that the note at `at`, whose header is `note` and whose description starts
// `description` bytes in, is, if it is the stamp's note: the stamp's owner and type.
StampSearch slotInNote(int fd, const abi::StampNote& note, std::uint64_t at, std::uint64_t description) {
  const abi::StampNote wanted;
  if (note.ownerSize != wanted.ownerSize || note.descriptionSize != wanted.descriptionSize ||
      note.type != wanted.type) {
    return std::optional<StampSlot>{};
  }
  char name[sizeof wanted.owner] = {};
  if (const auto error = readExactly(fd, name, note.ownerSize, at + kNoteHeader)) {
    return *error;
  }
  if (std::memcmp(name, wanted.owner, note.ownerSize) != 0) {
    return std::optional<StampSlot>{};
  }
  std::uint32_t fields[2] = {};
  if (const auto error = readExactly(fd, fields, sizeof fields, at + description)) {
    return *error;
  }
  return StampSlot{at + description + sizeof fields[0], static_cast<abi::StampAlgorithm>(fields[0]),
                   fields[1]};
}

// The stamp's note among the notes of one PT_NOTE segment that lies inside the file, read header
// by header. A note's name and its description each start at the segment's alignment (4, or 8)
// from the note's start, as the system's own readers of notes count them; a note whose sizes run
// past the segment ends the walk.
StampSearch stampInNotes(int fd, const Elf64_Phdr& notes) {
  const std::uint64_t alignment = notes.p_align == 8 ? 8 : 4;
  const std::uint64_t end = notes.p_offset + notes.p_filesz;
  std::uint64_t at = notes.p_offset;
  abi::StampNote note;  // its header only
  while (end - at >= kNoteHeader) {
    if (const auto error = readExactly(fd, &note, kNoteHeader, at)) {
      return *error;
    }
    const std::uint64_t left = end - at;
    const std::uint64_t description = alignedUp(kNoteHeader + note.ownerSize, alignment);
    if (description > left || note.descriptionSize > left - description) {
      break;
    }
    StampSearch slot = slotInNote(fd, note, at, description);
    if (endsTheSearch(slot)) {
      return slot;
    }
    at += std::min(alignedUp(description + note.descriptionSize, alignment), left);
  }
  return std::optional<StampSlot>{};
}

// The stamp among the notes of the PT_NOTE segments, the first in the table's order; a segment
// that does not lie inside the file holds none. The note segments of a module never overlap, so
// together they span at most the file: a segment that would take the walk past that is not
// walked, so that a table of many overlapping segments cannot keep the reader walking the same
// bytes over and over.
StampSearch stampInSegments(int fd, const std::vector<Elf64_Phdr>& segments, std::uint64_t fileSize) {
  std::uint64_t unwalked = fileSize;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE || !liesInside(segment.p_offset, segment.p_filesz, fileSize) ||
        segment.p_filesz > unwalked) {
      continue;
    }
    unwalked -= segment.p_filesz;
    StampSearch stamp = stampInNotes(fd, segment);
    if (endsTheSearch(stamp)) {
      return stamp;
    }
  }
  return std::optional<StampSlot>{};
}

}  // namespace

std::optional<int> readExactly(int fd, void* into, std::size_t length, std::uint64_t offset) noexcept {
  auto* at = static_cast<char*>(into);
  while (length > 0) {
    const ssize_t got = ::pread(fd, at, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    at += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return std::nullopt;
}

std::variant<ModuleLayout, LayoutProblem> readModuleLayout(int fd, std::uint64_t size) {
  if (size == 0) {
    return problem(LayoutDefect::kEmpty);
  }
  ModuleLayout layout;
  layout.fileSize = size;
  unsigned char bytes[sizeof(Elf64_Ehdr)] = {};
  const std::size_t length = std::min<std::uint64_t>(sizeof bytes, size);
  if (const auto error = readExactly(fd, bytes, length, 0)) {
    return unreadable(*error);
  }
  std::optional<LayoutProblem> found = headerProblem(bytes, length);
  if (!found) {
    std::memcpy(&layout.header, bytes, sizeof layout.header);
    found = tableProblem(layout.header, size);
  }
  if (!found) {
    layout.segments.resize(layout.header.e_phnum);
    if (const auto error = readExactly(fd, layout.segments.data(),
                                       layout.segments.size() * sizeof(Elf64_Phdr), layout.header.e_phoff)) {
      return unreadable(*error);
    }
    found = segmentProblem(layout.segments, size);
  }
  if (found) {
    found->fileSize = size;
    return *found;
  }
  const StampSearch stamp = stampInSegments(fd, layout.segments, size);
  if (const int* error = std::get_if<int>(&stamp)) {
    return unreadable(*error);
  }
  layout.stamp = std::get<std::optional<StampSlot>>(stamp);
  return layout;
}

}  // namespace corvalen::integrity
