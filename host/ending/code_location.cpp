#include "host/ending/code_location.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvalen::host {
namespace {

constexpr std::string_view kHostFile = CORVALEN_HOST_FILE;

// The loader's lock-free lookup of the object that holds an address, where the loader has one
// (glibc 2.35 on): looked up when the host starts, not imported, so that the host runs on glibc
// 2.34 too, where it stays null.
using FindObject = int (*)(void*, dl_find_object*);
FindObject findObject = nullptr;

// A name kept where a signal handler can read it: set once, before the module's code runs.
class KeptName {
 public:
  // A name longer than the room (none is: a file name is at most NAME_MAX bytes) is not kept.
  void keep(std::string_view name) noexcept {
    size_ = name.size() <= bytes_.size() ? name.size() : 0;
    std::copy_n(name.data(), size_, bytes_.data());
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), size_}; }

 private:
  std::array<char, kMaxLocatedFileName> bytes_{};
  std::size_t size_ = 0;
};

KeptName moduleLoaderName;
KeptName moduleFileName;

// The name a crash line gives the object: the host's own file name for the program, which the
// loader names with nothing; the module's file name for its private copy; the file name of the
// path the loader mapped for the others.
std::string_view fileNameOf(const char* name) noexcept {
  const std::string_view loaderName = name != nullptr ? name : "";
  if (loaderName.empty()) {
    return kHostFile;
  }
  if (!moduleLoaderName.view().empty() && loaderName == moduleLoaderName.view()) {
    return moduleFileName.view();
  }
  return loaderName.substr(loaderName.rfind('/') + 1);
}

// The object's mapping, from its start (where the loader maps the file's start) to its end.
struct Mapping {
  const unsigned char* start;
  std::size_t size;
};

Mapping mappingOf(const dl_find_object& found) noexcept {
  const auto* start = static_cast<const unsigned char*>(found.dlfo_map_start);
  return {start, static_cast<std::size_t>(static_cast<const unsigned char*>(found.dlfo_map_end) - start)};
}

// The object's program headers, from the ELF header at the start of its mapping; none where no
// 64-bit ELF header and table lie inside the mapping.
std::span<const ElfW(Phdr)> programHeaders(Mapping mapping) noexcept {
  ElfW(Ehdr) header{};
  if (mapping.size < sizeof(header)) {
    return {};
  }
  std::memcpy(&header, mapping.start, sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > mapping.size ||
      header.e_phnum > (mapping.size - header.e_phoff) / sizeof(ElfW(Phdr))) {
    return {};
  }
  return {reinterpret_cast<const ElfW(Phdr)*>(mapping.start + header.e_phoff), header.e_phnum};
}

std::size_t alignedUp(std::size_t value, std::size_t alignment) noexcept {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The GNU build ID among `notes`, each padded to `alignment` (8 in a segment aligned to 8, as the
// GNU properties are; else 4).
std::span<const unsigned char> buildIdIn(std::span<const unsigned char> notes,
                                         std::size_t alignment) noexcept {
  std::size_t at = 0;
  while (notes.size() - at >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note{};
    std::memcpy(&note, notes.data() + at, sizeof(note));
    const std::size_t name = at + sizeof(note);
    const std::size_t description = alignedUp(name + note.n_namesz, alignment);
    const std::size_t next = alignedUp(description + note.n_descsz, alignment);
    if (next > notes.size() || next <= at) {
      return {};
    }
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == sizeof(ELF_NOTE_GNU) &&
        std::memcmp(notes.data() + name, ELF_NOTE_GNU, sizeof(ELF_NOTE_GNU)) == 0) {
      return notes.subspan(description, note.n_descsz);
    }
    at = next;
  }
  return {};
}

// The object's build ID, read from its note segments as they are mapped: `bias` is its load bias.
std::span<const unsigned char> buildIdOf(Mapping mapping, std::uintptr_t bias) noexcept {
  // Where the object's own address 0 lies, counted from the mapping's start.
  const std::uintptr_t zero = bias - reinterpret_cast<std::uintptr_t>(mapping.start);
  for (const ElfW(Phdr) & segment : programHeaders(mapping)) {
    const std::uintptr_t at = zero + segment.p_vaddr;
    if (segment.p_type != PT_NOTE || at > mapping.size || segment.p_memsz > mapping.size - at) {
      continue;
    }
    const auto buildId = buildIdIn({mapping.start + at, segment.p_memsz}, segment.p_align == 8 ? 8 : 4);
    if (!buildId.empty()) {
      return buildId;
    }
  }
  return {};
}

// Where the loader has no lookup (glibc 2.34), the objects it had mapped when they were last
// noted, each with what a crash line says of it copied, so that the handler reads none of the
// object's own memory, which may be gone by then.
struct NotedObject {
  std::uintptr_t start = 0;  // from the first byte of its mapping
  std::uintptr_t end = 0;    // to the last of its loadable segments
  std::uintptr_t bias = 0;
  KeptName fileName;
  std::array<unsigned char, 64> buildId{};  // the first 64 bytes, as the line gives
  std::size_t buildIdSize = 0;
};
constexpr std::size_t kMaxNotedObjects = 64;
std::array<NotedObject, kMaxNotedObjects> notedObjects;
// How many of notedObjects are whole: a crash while they are noted sees those before it.
std::atomic<std::size_t> notedCount{0};

using IteratePhdr = int (*)(int (*)(dl_phdr_info*, std::size_t, void*), void*);

// The mapping of the object that `info` describes: from where its first loadable segment maps the
// file's start to where its last one ends.
Mapping mappingOf(const dl_phdr_info& info) noexcept {
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  for (const ElfW(Phdr) & segment : std::span(info.dlpi_phdr, info.dlpi_phnum)) {
    if (segment.p_type == PT_LOAD) {
      start = std::min<std::uintptr_t>(start, info.dlpi_addr + segment.p_vaddr - segment.p_offset);
      end = std::max<std::uintptr_t>(end, info.dlpi_addr + segment.p_vaddr + segment.p_memsz);
    }
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a mapped address
  return start < end ? Mapping{reinterpret_cast<const unsigned char*>(start), end - start}
                     : Mapping{nullptr, 0};
}

int noteObject(dl_phdr_info* info, std::size_t /*size*/, void* /*data*/) noexcept {
  const std::size_t at = notedCount.load(std::memory_order_relaxed);
  if (at == notedObjects.size()) {
    return 1;
  }
  const Mapping mapping = mappingOf(*info);
  if (mapping.size == 0) {
    return 0;
  }
  NotedObject& noted = notedObjects[at];
  noted.start = reinterpret_cast<std::uintptr_t>(mapping.start);
  noted.end = noted.start + mapping.size;
  noted.bias = info->dlpi_addr;
  noted.fileName.keep(fileNameOf(info->dlpi_name));
  const auto buildId = buildIdOf(mapping, info->dlpi_addr);
  noted.buildIdSize = std::min(buildId.size(), noted.buildId.size());
  std::copy_n(buildId.begin(), noted.buildIdSize, noted.buildId.begin());
  notedCount.store(at + 1, std::memory_order_release);
  return 0;
}

bool locateNoted(std::uintptr_t address, CodeLocation& into) noexcept {
  const std::size_t count = notedCount.load(std::memory_order_acquire);
  for (const NotedObject& noted : std::span(notedObjects).first(count)) {
    if (address >= noted.start && address < noted.end) {
      into.fileName = noted.fileName.view();
      into.offset = address - noted.bias;
      into.buildId = std::span(noted.buildId).first(noted.buildIdSize);
      return !into.fileName.empty();
    }
  }
  return false;
}

}  // namespace

void findObjectsForCrashes() noexcept {
  findObject = reinterpret_cast<FindObject>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
  noteObjectsForCrashes();
}

void noteObjectsForCrashes() noexcept {
  if (findObject != nullptr) {
    return;
  }
  // Through dlvsym too, so that the host binds no import for what only glibc 2.34 needs.
  const auto iterate =
      reinterpret_cast<IteratePhdr>(::dlvsym(RTLD_DEFAULT, "dl_iterate_phdr", "GLIBC_2.2.5"));
  if (iterate != nullptr) {
    notedCount.store(0, std::memory_order_release);
    iterate(&noteObject, nullptr);
  }
}

void nameModuleForCrashes(std::string_view loaderName, std::string_view fileName) noexcept {
  moduleLoaderName.keep(loaderName);
  moduleFileName.keep(fileName);
}

bool locate(std::uintptr_t address, CodeLocation& into) noexcept {
  if (findObject == nullptr) {
    return locateNoted(address, into);
  }
  dl_find_object found{};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an instruction pointer is an address
  if (findObject(reinterpret_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
    return false;
  }
  const link_map& object = *found.dlfo_link_map;
  into.fileName = fileNameOf(object.l_name);
  into.offset = address - object.l_addr;
  into.buildId = buildIdOf(mappingOf(found), object.l_addr);
  return !into.fileName.empty() && into.fileName.size() <= kMaxLocatedFileName;
}

}  // namespace corvalen::host
