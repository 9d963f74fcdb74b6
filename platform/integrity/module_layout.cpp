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

// The stamp's note among the notes of one PT_NOTE segment, read header by header; a segment or a
// note that does not lie inside the file holds none.
std::variant<std::optional<StampSlot>, int> stampInNotes(int fd, const Elf64_Phdr& notes,
                                                         std::uint64_t fileSize) {
  if (!liesInside(notes.p_offset, notes.p_filesz, fileSize)) {
    return std::optional<StampSlot>{};
  }
  const std::uint64_t alignment = notes.p_align == 8 ? 8 : 4;
  const std::uint64_t end = notes.p_offset + notes.p_filesz;
  std::uint64_t at = notes.p_offset;
  abi::StampNote note;  // its header only, at first
  constexpr std::size_t kNoteHeader = 3 * sizeof(std::uint32_t);
  while (end - at >= kNoteHeader) {
    if (const auto error = readExactly(fd, &note, kNoteHeader, at)) {
      return *error;
    }
    const std::uint64_t owner = alignedUp(note.ownerSize, alignment);
    const std::uint64_t description = alignedUp(note.descriptionSize, alignment);
    if (owner > end - at - kNoteHeader || description > end - at - kNoteHeader - owner) {
      break;
    }
    const abi::StampNote wanted;
    if (note.ownerSize == wanted.ownerSize && note.descriptionSize == wanted.descriptionSize &&
        note.type == wanted.type) {
      char name[sizeof wanted.owner] = {};
      std::uint32_t fields[2] = {};
      const std::uint64_t descriptionAt = at + kNoteHeader + owner;
      if (const auto error = readExactly(fd, name, note.ownerSize, at + kNoteHeader)) {
        return *error;
      }
      if (const auto error = readExactly(fd, fields, sizeof fields, descriptionAt)) {
        return *error;
      }
      if (std::memcmp(name, wanted.owner, note.ownerSize) == 0) {
        return StampSlot{descriptionAt + sizeof fields[0], static_cast<abi::StampAlgorithm>(fields[0]),
                         fields[1]};
      }
    }
    at += kNoteHeader + owner + description;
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
  for (const Elf64_Phdr& segment : layout.segments) {
    if (segment.p_type != PT_NOTE || layout.stamp) {
      continue;
    }
    auto stamp = stampInNotes(fd, segment, size);
    if (const int* error = std::get_if<int>(&stamp)) {
      return unreadable(*error);
    }
    layout.stamp = std::get<std::optional<StampSlot>>(stamp);
  }
  return layout;
}

}  // namespace corvalen::integrity
