// What the host does with module files that are damaged, unstamped, rewritten or tampered with,
// and with a system that lacks what it needs: one line and status 2, never a signal or a run of
// bytes other than those it checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/host/module_files.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/timing.hpp"

namespace corvalen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Damage that the header checks find before anything else reads the file.
struct HeaderDamage {
  const char* name;
  std::function<void(ModuleBytes&)> apply;
  std::function<std::string(const ModuleBytes& real)> reason;
};

void PrintTo(const HeaderDamage& row, std::ostream* out) {
  *out << row.name;
}

class HostDamagedHeaders : public ::testing::TestWithParam<HeaderDamage> {};

TEST_P(HostDamagedHeaders, AreRefusedBeforeTheLoaderMapsAnything) {
  const ModuleBytes real;
  ModuleBytes module;
  GetParam().apply(module);
  const TempDir dir;
  const std::string path = dir.write("damaged.so", module.bytes);
  const auto result = runProcess(CORVALEN_HOST, {"--module", path});
  EXPECT_EQ(result.err, cannotLoad(path, GetParam().reason(real)));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

void setHeader(ModuleBytes& m, const std::function<void(Elf64_Ehdr&)>& change) {
  Elf64_Ehdr header = m.header();
  change(header);
  m.setHeader(header);
}

void setLastLoad(ModuleBytes& m, const std::function<void(Elf64_Phdr&, const ModuleBytes&)>& change) {
  const std::size_t last = m.lastLoad().first;
  Elf64_Phdr segment = m.segment(last);
  change(segment, m);
  m.setSegment(last, segment);
}

std::string phdrEnd(const ModuleBytes& m, std::uint64_t start) {
  return std::to_string(start + std::uint64_t{m.header().e_phnum} * 56U);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, HostDamagedHeaders,
    ::testing::Values(
        HeaderDamage{"CutInsideTheElfHeader", [](ModuleBytes& m) { m.bytes.resize(20); },
                     [](const ModuleBytes&) { return std::string(kCutInHeader); }},
        HeaderDamage{"CutInsideTheProgramHeaders", [](ModuleBytes& m) { m.bytes.resize(100); },
                     [](const ModuleBytes& real) { return tableOutside(64, phdrEnd(real, 64), 100); }},
        HeaderDamage{"CutInsideTheLastSegment",
                     [](ModuleBytes& m) { m.bytes.resize(m.lastLoad().second - 1); },
                     [](const ModuleBytes& real) {
                       const auto [last, end] = real.lastLoad();
                       return segmentPastTheEnd(last, std::to_string(end), end - 1);
                     }},
        HeaderDamage{
            "ASegmentThatRunsPastTheEnd",
            [](ModuleBytes& m) {
              setLastLoad(m, [](Elf64_Phdr& s, const ModuleBytes& b) { s.p_filesz += b.bytes.size(); });
            },
            [](const ModuleBytes& real) {
              const Elf64_Phdr last = real.segment(real.lastLoad().first);
              return segmentPastTheEnd(real.lastLoad().first,
                                       std::to_string(last.p_offset + last.p_filesz + real.bytes.size()),
                                       real.bytes.size());
            }},
        HeaderDamage{
            "ASegmentOffsetNear2To64",
            [](ModuleBytes& m) {
              setLastLoad(m, [](Elf64_Phdr& s, const ModuleBytes&) { s.p_offset = UINT64_MAX - 15; });
            },
            [](const ModuleBytes& real) {
              return segmentPastTheEnd(
                  real.lastLoad().first,
                  real.segment(real.lastLoad().first).p_filesz > 15 ? "past 2^64" : "18446744073709551615",
                  real.bytes.size());
            }},
        HeaderDamage{
            "ProgramHeadersPastTheEnd",
            [](ModuleBytes& m) { setHeader(m, [](Elf64_Ehdr& h) { h.e_phoff = std::uint64_t{1} << 40U; }); },
            [](const ModuleBytes& real) {
              return tableOutside(std::uint64_t{1} << 40U, phdrEnd(real, std::uint64_t{1} << 40U),
                                  real.bytes.size());
            }},
        HeaderDamage{"ProgramHeadersWhoseEndWrapsRound",
                     [](ModuleBytes& m) { setHeader(m, [](Elf64_Ehdr& h) { h.e_phoff = UINT64_MAX - 15; }); },
                     [](const ModuleBytes& real) {
                       return tableOutside(UINT64_MAX - 15, "past 2^64", real.bytes.size());
                     }},
        HeaderDamage{"ProgramHeadersOf32Bytes",
                     [](ModuleBytes& m) { setHeader(m, [](Elf64_Ehdr& h) { h.e_phentsize = 32; }); },
                     [](const ModuleBytes&) { return programHeaderSize(32); }},
        HeaderDamage{"ProgramHeadersOf64Bytes",
                     [](ModuleBytes& m) { setHeader(m, [](Elf64_Ehdr& h) { h.e_phentsize = 64; }); },
                     [](const ModuleBytes&) { return programHeaderSize(64); }},
        HeaderDamage{"AnotherMachine",
                     [](ModuleBytes& m) { setHeader(m, [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }); },
                     [](const ModuleBytes&) { return builtFor("AArch64 (64-bit)"); }},
        HeaderDamage{"AnotherClass", [](ModuleBytes& m) { m.bytes[EI_CLASS] = ELFCLASS32; },
                     [](const ModuleBytes&) { return builtFor("x86-64 (32-bit)"); }},
        HeaderDamage{
            "AnExecutable", [](ModuleBytes& m) { setHeader(m, [](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }); },
            [](const ModuleBytes&) { return std::string("it is an executable, not a shared object"); }}),
    [](const auto& row) { return std::string(row.param.name); });

// One byte changed, at a place the seed picks inside a region of the loaded bytes that the header
// checks cannot see.
struct ByteDamage {
  const char* name;
  std::function<std::pair<std::uint64_t, std::uint64_t>(const ModuleBytes&)> region;
  std::string_view reason;
};

void PrintTo(const ByteDamage& row, std::ostream* out) {
  *out << row.name;
}

class HostDamagedBytes : public ::testing::TestWithParam<ByteDamage> {};

TEST_P(HostDamagedBytes, AreFoundByTheChecksum) {
  const auto [start, length] = GetParam().region(ModuleBytes{});
  ASSERT_GT(length, 0U);
  std::mt19937_64 seed(20261216);
  for (int trial = 0; trial < 3; ++trial) {
    ModuleBytes module;
    const std::uint64_t at = start + seed() % length;
    module.bytes[at] = static_cast<char>(module.bytes[at] ^ static_cast<char>(1U << (seed() % 8)));
    const TempDir dir;
    const std::string path = dir.write("damaged.so", module.bytes);
    const auto result = runProcess(CORVALEN_HOST, {"--module", path});
    EXPECT_EQ(result.err, cannotLoad(path, GetParam().reason)) << "byte " << at;
    EXPECT_EQ(result.status, 2) << "byte " << at;
  }
}

std::function<std::pair<std::uint64_t, std::uint64_t>(const ModuleBytes&)> sectionNamed(const char* name) {
  return [name](const ModuleBytes& m) { return m.section(name); };
}

INSTANTIATE_TEST_SUITE_P(Damage, HostDamagedBytes,
                         ::testing::Values(
                             // e_entry and e_flags: read by nothing that checks the headers.
                             ByteDamage{"ElfHeader",
                                        [](const ModuleBytes&) {
                                          return std::pair<std::uint64_t, std::uint64_t>{24, 8};
                                        },
                                        kDamaged},
                             // The program headers' addresses: p_vaddr of each entry.
                             ByteDamage{
                                 "ProgramHeaders",
                                 [](const ModuleBytes& m) {
                                   return std::pair<std::uint64_t, std::uint64_t>{m.header().e_phoff + 16, 8};
                                 },
                                 kDamaged},
                             ByteDamage{"SymbolHashes", sectionNamed(".gnu.hash"), kDamaged},
                             ByteDamage{"DynamicSymbols", sectionNamed(".dynsym"), kDamaged},
                             ByteDamage{"Relocations", sectionNamed(".rela.dyn"), kDamaged},
                             ByteDamage{"Code", sectionNamed(".text"), kDamaged},
                             ByteDamage{"Messages", sectionNamed(".rodata"), kDamaged},
                             ByteDamage{"UnwindTables", sectionNamed(".eh_frame"), kDamaged},
                             ByteDamage{"DynamicSection", sectionNamed(".dynamic"), kDamaged},
                             ByteDamage{"Data", sectionNamed(".data.rel.ro"), kDamaged},
                             // The stamp itself: its checksum, and the word that says how it was made.
                             ByteDamage{"StampChecksum",
                                        [](const ModuleBytes& m) {
                                          const auto [at, size] = m.section(".note.corvalen.checksum");
                                          return std::pair<std::uint64_t, std::uint64_t>{at + size - 4, 4};
                                        },
                                        kDamaged},
                             ByteDamage{"StampAlgorithm",
                                        [](const ModuleBytes& m) {
                                          const auto [at, size] = m.section(".note.corvalen.checksum");
                                          return std::pair<std::uint64_t, std::uint64_t>{at + size - 8, 1};
                                        },
                                        kDamaged}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Host, RunsAModuleChangedOnlyWhereStripRewritesIt) {
  // The section header fields of the ELF header, and everything past the loaded bytes.
  ModuleBytes module;
  Elf64_Ehdr header = module.header();
  header.e_shoff += 8;
  header.e_shnum = static_cast<Elf64_Half>(header.e_shnum - 1);
  header.e_shstrndx = static_cast<Elf64_Half>(header.e_shstrndx - 1);
  module.setHeader(header);
  module.bytes.back() = static_cast<char>(module.bytes.back() ^ 0x55);
  const TempDir dir;
  const auto result = runProcess(CORVALEN_HOST, {"--module", dir.write("changed.so", module.bytes)});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, RunsAModuleCutJustPastItsSegments) {
  ModuleBytes cut;
  cut.bytes.resize(cut.lastLoad().second);
  const TempDir dir;
  const auto result = runProcess(CORVALEN_HOST, {"--module", dir.write("cut.so", cut.bytes)});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, RunsAModuleStrippedAndStillStamped) {
  const TempDir dir;
  for (const char* how : {"--strip-all", "--strip-debug", "--strip-unneeded"}) {
    const std::string stripped = dir.path() + "/stripped" + how + ".so";
    ASSERT_EQ(runProcess("strip", {how, "-o", stripped, CORVALEN_MODULE}).status, 0) << how;
    const auto result = runProcess(CORVALEN_HOST, {"--module", stripped});
    EXPECT_EQ(result.err, kReport) << how;
    EXPECT_EQ(result.status, 1) << how;
  }
}

TEST(Host, RunsAModuleWhoseProgramHeaderTableEndsAtTheEndOfTheFile) {
  // The table copied to the very end of the file and pointed at there, then stamped again.
  ModuleBytes moved;
  Elf64_Ehdr header = moved.header();
  const std::string table =
      moved.bytes.substr(header.e_phoff, std::size_t{header.e_phnum} * sizeof(Elf64_Phdr));
  header.e_phoff = moved.bytes.size();
  moved.bytes += table;
  moved.setHeader(header);
  const TempDir dir;
  const std::string path = dir.write("moved.so", moved.bytes);
  ASSERT_EQ(stamp(path), 0);
  const auto result = runProcess(CORVALEN_HOST, {"--module", path});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

// What the bundled module's file is instead of a sound module, and the refusal's reason: each
// ends with the advice to reinstall or rebuild, since the user did not name that file.
struct BundledDefect {
  const char* name;
  std::function<std::string()> contents;
  std::function<std::string()> reason;
};

void PrintTo(const BundledDefect& row, std::ostream* out) {
  *out << row.name;
}

class HostBundledModule : public ::testing::TestWithParam<BundledDefect> {};

TEST_P(HostBundledModule, IsRefusedWithTheAdviceToReinstall) {
  // A bundle of its own, whose module the test replaces; its path is shown without "..".
  const TempDir dir;
  const std::string prefix = dir.path() + "/a bundle";
  std::filesystem::create_directories(prefix + "/bin");
  std::filesystem::create_directories(prefix + "/lib/corvalen");
  std::filesystem::copy_file(CORVALEN_HOST, prefix + "/bin/corvalen");
  const std::string module = prefix + "/lib/corvalen/libcorvalen_app.so";
  std::ofstream(module, std::ios::binary) << GetParam().contents();
  const auto result = runProcess(prefix + "/bin/corvalen", {});
  EXPECT_EQ(result.err, cannotLoad(module, GetParam().reason()));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Bundled, HostBundledModule,
    ::testing::Values(BundledDefect{"Damaged",
                                    [] {
                                      ModuleBytes damaged;
                                      damaged.bytes[damaged.section(".rodata").first] ^= 1;
                                      return damaged.bytes;
                                    },
                                    [] { return std::string(kDamaged) + std::string(kReinstall); }},
                      BundledDefect{"Unstamped", [] { return contentsOf(fixture("unstamped")); },
                                    [] { return std::string(kUnstampedBundled); }},
                      // Without a slot, the same words as unstamped: either way, only a reinstall helps.
                      BundledDefect{"WithoutAStampSlot", [] { return contentsOf(fixture("tamper")); },
                                    [] { return std::string(kUnstampedBundled); }},
                      BundledDefect{"CutShort",
                                    [] {
                                      ModuleBytes cut;
                                      cut.bytes.resize(cut.lastLoad().second - 1);
                                      return cut.bytes;
                                    },
                                    [] {
                                      const ModuleBytes real;
                                      const auto [last, end] = real.lastLoad();
                                      return segmentPastTheEnd(last, std::to_string(end), end - 1) +
                                             std::string(kReinstall);
                                    }},
                      // A program built as position-independent, installed where the module belongs.
                      BundledDefect{"AProgram", [] { return contentsOf(CORVALEN_HOST); },
                                    [] { return std::string(kIsAProgram) + std::string(kReinstall); }}),
    [](const auto& row) { return std::string(row.param.name); });

// The tampering shim preloaded, with its instructions.
ProcessOptions tampering(const TempDir& dir, std::vector<std::string> environment) {
  environment.push_back("LD_PRELOAD=" + preloadable(dir, "tamper"));
  environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
  return ProcessOptions{{}, std::move(environment)};
}

TEST(Host, LoadsTheFileItCheckedNotOneSwappedIntoItsPlace) {
  // The shim renames the decoy over the module the moment the host first opens it: a host that
  // opened the path a second time, or handed it to the loader, would run the decoy.
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  const std::string decoy = dir.path() + "/decoy.so";
  std::filesystem::copy_file(fixture("completing"), module);
  std::filesystem::copy_file(fixture("raising_main"), decoy);
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", module},
                 tampering(dir, {"CORVALEN_TEST_SWAP_PATH=" + module, "CORVALEN_TEST_SWAP_WITH=" + decoy}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "main ran\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(std::filesystem::exists(decoy)) << "the shim never saw the module opened";
}

TEST(Host, RunsTheCopyItCheckedWhileTheFileIsRewrittenInPlace) {
  // The shim truncates the module and writes other bytes into the same file once the host has
  // read it, as `cp NEW OLD` does: first a module of its own, then a cut-short one.
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  const std::string cut = dir.write("cut.so", contentsOf(fixture("raising_main")).substr(0, 4000));
  for (const std::string& replacement : {fixture("raising_main"), cut}) {
    std::filesystem::copy_file(fixture("completing"), module,
                               std::filesystem::copy_options::overwrite_existing);
    const auto result = runProcess(CORVALEN_HOST, {"--module", module},
                                   tampering(dir, {"CORVALEN_TEST_REWRITE_PATH=" + module,
                                                   "CORVALEN_TEST_REWRITE_WITH=" + replacement}));
    EXPECT_EQ(result.err, "") << replacement;
    EXPECT_EQ(result.out, "main ran\n") << replacement;
    EXPECT_EQ(result.status, 0) << replacement;
    EXPECT_TRUE(contentsOf(module) == contentsOf(replacement)) << "the shim never rewrote the module";
  }
}

// What the report_seals fixture prints of the file the loader mapped it from.
const std::string kSealedMemoryFile = "seals: write grow shrink seal\nfile: memory\n";
const std::string kUnnamedFile = "seals: none\nfile: unnamed\n";
const std::string kNamedFile = "seals: none\nfile: named\n";

TEST(Host, RunsASealedMemoryCopyEvenWhereTheKernelCopiesLittleOrNothing) {
  const TempDir dir;
  for (const char* sendfile : {"CORVALEN_TEST_SENDFILE=as-it-is", "CORVALEN_TEST_SENDFILE=refused",
                               "CORVALEN_TEST_SENDFILE=short"}) {
    const auto result =
        runProcess(CORVALEN_HOST, {"--module", fixture("report_seals")}, tampering(dir, {sendfile}));
    EXPECT_EQ(result.out, kSealedMemoryFile) << sendfile;
    EXPECT_EQ(result.err, "") << sendfile;
    EXPECT_EQ(result.status, 0) << sendfile;
  }
}

// Where memory files are refused (an old kernel, a sandbox, a noexec policy) or cannot be sealed,
// the copy is an unnamed file of the temporary folder, still checked whole.
TEST(Host, CopiesIntoAnUnnamedFileWhereMemoryFilesAreRefused) {
  const TempDir dir;
  for (const char* refusal : {"CORVALEN_TEST_NO_MEMFD=ENOSYS", "CORVALEN_TEST_NO_MEMFD=EPERM",
                              "CORVALEN_TEST_NO_MEMFD=EINVAL", "CORVALEN_TEST_NO_SEALS=1"}) {
    const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("report_seals")},
                                   tampering(dir, {refusal, "TMPDIR=" + dir.path()}));
    EXPECT_EQ(result.out, kUnnamedFile) << refusal;
    EXPECT_EQ(result.err, "") << refusal;
    EXPECT_EQ(result.status, 0) << refusal;

    ModuleBytes damaged;
    damaged.bytes[damaged.section(".text").first] ^= 1;
    const std::string path = dir.write("damaged.so", damaged.bytes);
    const auto refused = runProcess(CORVALEN_HOST, {"--module", path}, tampering(dir, {refusal}));
    EXPECT_EQ(refused.err, cannotLoad(path, kDamaged)) << refusal;
    EXPECT_EQ(refused.status, 2) << refusal;
  }
}

// Where memory files are refused, the copy's place is $XDG_RUNTIME_DIR, then $TMPDIR, then /tmp;
// a variable that is empty, relative or names no folder passes to the next. The report_folder
// fixture says which folder holds the file it was mapped from.
struct PlaceRow {
  const char* name;
  bool memoryFiles;
  std::string runtimeDir;  // "{dir}/..." inside the test's folder
  std::string tmpDir;
  std::string folder;  // where the copy is
};

void PrintTo(const PlaceRow& row, std::ostream* out) {
  *out << row.name;
}

class HostCopyPlace : public ::testing::TestWithParam<PlaceRow> {};

TEST_P(HostCopyPlace, IsTheFirstThatCanHoldIt) {
  const TempDir dir;
  const auto inDir = [&dir](const std::string& path) {
    return path.starts_with("{dir}") ? dir.path() + path.substr(5) : path;
  };
  std::filesystem::create_directories(dir.path() + "/runtime");
  std::filesystem::create_directories(dir.path() + "/tmp");
  std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + inDir(GetParam().runtimeDir),
                                          "TMPDIR=" + inDir(GetParam().tmpDir)};
  if (!GetParam().memoryFiles) {
    environment.emplace_back("CORVALEN_TEST_NO_MEMFD=ENOSYS");
  }
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", fixture("report_folder")}, tampering(dir, environment));
  EXPECT_EQ(result.out, "folder: " + inDir(GetParam().folder) + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Places, HostCopyPlace,
    ::testing::Values(PlaceRow{"MemoryFirst", true, "{dir}/runtime", "{dir}/tmp", "memory"},
                      PlaceRow{"RuntimeDirectoryBeforeTemporaryFolder", false, "{dir}/runtime", "{dir}/tmp",
                               "{dir}/runtime"},
                      PlaceRow{"RuntimeDirectoryUnset", false, "", "{dir}/tmp", "{dir}/tmp"},
                      PlaceRow{"RuntimeDirectoryRelative", false, "runtime", "{dir}/tmp", "{dir}/tmp"},
                      PlaceRow{"RuntimeDirectoryMissing", false, "{dir}/gone", "{dir}/tmp", "{dir}/tmp"},
                      PlaceRow{"NeitherSet", false, "", "", "/tmp"}),
    [](const auto& row) { return std::string(row.param.name); });

// The host ignores SIGXFSZ only while it copies: afterwards a write of the module's past the
// file-size limit ends the process by SIGXFSZ, the kernel's default, as it would without corvalen,
// whether the copy fitted under the limit or not.
TEST(Host, LeavesTheFileSizeSignalAsItWasOnceTheCopyIsMade) {
  const TempDir dir;
  const auto moduleSize = std::filesystem::file_size(fixture("writes_past_the_size_limit"));
  for (const std::uint64_t limit : {moduleSize + (std::uint64_t{1} << 20U), std::uint64_t{4096}}) {
    const auto result = runProcess("prlimit",
                                   {"--fsize=" + std::to_string(limit), CORVALEN_HOST, "--no-confine",
                                    "--module", fixture("writes_past_the_size_limit")},
                                   ProcessOptions{{}, {"CORVALEN_TEST_WRITE_TO=" + dir.path() + "/written"}});
    EXPECT_EQ(result.status, 128 + SIGXFSZ) << "limit " << limit << ": " << result.out;
    EXPECT_EQ(result.out, "") << "limit " << limit;
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/written"), limit) << "limit " << limit;
  }
}

// A file-size limit below the module's size fails every write of a copy (EFBIG, not SIGXFSZ): the
// module's own file serves.
TEST(Host, RunsUnderAFileSizeLimitSmallerThanTheModule) {
  const auto result =
      runProcess("prlimit", {"--fsize=4096", CORVALEN_HOST, "--module", fixture("report_seals")});
  EXPECT_EQ(result.out, kNamedFile);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// The module rewritten in place after the host's first look at its headers and before it copies
// it: the copy, which is what the loader maps, is judged by its own bytes. A file that ends before
// the size it had when it was opened has changed while it was read, however little is missing;
// headers that changed are checked again on the copy, and refused for what they now say.
struct RewriteRow {
  const char* name;
  std::function<std::string(const ModuleBytes& real)> replacement;
  std::function<std::string(const ModuleBytes& real)> reason;
};

void PrintTo(const RewriteRow& row, std::ostream* out) {
  *out << row.name;
}

class HostModuleRewrittenBeforeTheCopy : public ::testing::TestWithParam<RewriteRow> {};

TEST_P(HostModuleRewrittenBeforeTheCopy, IsJudgedByWhatTheCopyHolds) {
  const ModuleBytes real;
  const TempDir dir;
  const std::string replacement = dir.write("replacement.so", GetParam().replacement(real));
  // Into a memory file, and into an unnamed file where memory files are refused.
  for (const bool memoryFiles : {true, false}) {
    const std::string module = dir.write("module.so", real.bytes);
    std::vector<std::string> environment = {
        "CORVALEN_TEST_REWRITE_WHEN=copying", "CORVALEN_TEST_REWRITE_PATH=" + module,
        "CORVALEN_TEST_REWRITE_WITH=" + replacement, "TMPDIR=" + dir.path()};
    if (!memoryFiles) {
      environment.emplace_back("CORVALEN_TEST_NO_MEMFD=ENOSYS");
    }
    const auto result = runProcess(CORVALEN_HOST, {"--module", module}, tampering(dir, environment));
    EXPECT_EQ(result.err, cannotLoad(module, GetParam().reason(real))) << "memory files " << memoryFiles;
    EXPECT_EQ(result.out, "") << "memory files " << memoryFiles;
    EXPECT_EQ(result.status, 2) << "memory files " << memoryFiles;
    EXPECT_TRUE(contentsOf(module) == contentsOf(replacement)) << "the shim never rewrote the module";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, HostModuleRewrittenBeforeTheCopy,
    ::testing::Values(
        RewriteRow{"CutToNothing", [](const ModuleBytes&) { return std::string(); },
                   [](const ModuleBytes&) { return std::string(kChangedWhileRead); }},
        RewriteRow{"CutInsideItsSegments", [](const ModuleBytes& real) { return real.bytes.substr(0, 4000); },
                   [](const ModuleBytes&) { return std::string(kChangedWhileRead); }},
        // Only the section headers are missing, which neither the checks nor the loader read.
        RewriteRow{"CutByOneByte",
                   [](const ModuleBytes& real) { return real.bytes.substr(0, real.bytes.size() - 1); },
                   [](const ModuleBytes&) { return std::string(kChangedWhileRead); }},
        RewriteRow{"ForAnotherMachine",
                   [](const ModuleBytes& real) {
                     ModuleBytes other = real;
                     setHeader(other, [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; });
                     return other.bytes;
                   },
                   [](const ModuleBytes&) { return builtFor("AArch64 (64-bit)"); }},
        RewriteRow{
            "WithASegmentPastTheEnd",
            [](const ModuleBytes& real) {
              ModuleBytes other = real;
              setLastLoad(other, [](Elf64_Phdr& s, const ModuleBytes& b) { s.p_filesz += b.bytes.size(); });
              return other.bytes;
            },
            [](const ModuleBytes& real) {
              const Elf64_Phdr last = real.segment(real.lastLoad().first);
              return segmentPastTheEnd(real.lastLoad().first,
                                       std::to_string(last.p_offset + last.p_filesz + real.bytes.size()),
                                       real.bytes.size());
            }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Host, SaysThatAReadErrorIsOne) {
  const TempDir dir;
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("completing")},
                                 tampering(dir, {"CORVALEN_TEST_READ_ERROR=1"}));
  EXPECT_EQ(result.err, cannotLoad(fixture("completing"), "cannot read the file: Input/output error"));
  EXPECT_EQ(result.status, 2);
}

// The loader's name for the copy must lead to that very file, by device and inode both.
TEST(Host, RefusesANameForTheCopyThatLeadsElsewhereOrNowhere) {
  const TempDir dir;
  const auto elsewhere = runProcess(CORVALEN_HOST, {"--module", fixture("completing")},
                                    tampering(dir, {"CORVALEN_TEST_PROC_NAME=other-device"}));
  EXPECT_THAT(elsewhere.err,
              HasSubstr(" is not the checked copy, so what is mounted on /proc is not this system's own\n"));
  EXPECT_EQ(elsewhere.status, 2);
  const auto nowhere = runProcess(CORVALEN_HOST, {"--module", fixture("completing")},
                                  tampering(dir, {"CORVALEN_TEST_PROC_NAME=unreachable"}));
  EXPECT_THAT(nowhere.err, HasSubstr(", which cannot be reached (Permission denied)\n"));
  EXPECT_EQ(nowhere.status, 2);
}

// It takes no longer than a run of a small module, which reads the whole of it, with room to
// spare, many times over: a copy of 2 GiB before the first look took seconds.
TEST(Host, RefusesALargeFileThatIsNoModuleWithoutCopyingIt) {
  const TempDir dir;
  const std::string path = dir.write("disk.img", "not a module at all");
  std::filesystem::resize_file(path, std::uint64_t{2} << 30U);  // sparse: 2 GiB of nothing
  ProcessResult result;
  const Timed timed = timedBeside(
      [&] {
        result = runProcess(CORVALEN_HOST, {"--module", path});
      },
      [] {
        static_cast<void>(runProcess(CORVALEN_HOST, {"--module", fixture("completing")}));
      });
  EXPECT_EQ(result.err, cannotLoad(path, kNotElf));
  EXPECT_EQ(result.status, 2);
  EXPECT_LT(timed.took, 10 * timed.baseline)
      << seconds(timed.took) << " s against " << seconds(timed.baseline) << " s";
}

// Rewritten in place again and again while the host loads it, with no memory files to be had: every
// run ends as a run does (the module's own end, or a refusal in one line), never by a signal.
TEST(Host, RunsWithoutMemoryFilesEndSoundlyWhileTheModuleIsRewritten) {
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  std::filesystem::copy_file(fixture("completing"), module);
  const std::string cut = dir.write("cut.so", contentsOf(fixture("raising_main")).substr(0, 4000));
  const BackgroundProcess rewriter(
      "sh", {"-c", R"(while :; do cat "$1" >"$0"; cat "$2" >"$0"; cat "$3" >"$0"; done)", module,
             fixture("raising_main"), cut, fixture("completing")});
  int signalled = 0;
  for (int run = 0; run < 300; ++run) {
    const auto result =
        runProcess(CORVALEN_HOST, {"--module", module}, tampering(dir, {"CORVALEN_TEST_NO_MEMFD=ENOSYS"}));
    signalled += result.status >= 128 ? 1 : 0;
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_EQ(signalled, 0);
}

// In a process namespace whose /proc is still the outer one, the loader's name for the copy carries
// the id that this /proc knows the host by.
TEST(Host, RunsInAProcessNamespaceThatSeesTheOuterProc) {
  if (runProcess("unshare", {"--pid", "--fork", "true"}).status != 0) {
    GTEST_SKIP() << "no process namespace to be had here";
  }
  const auto result = runProcess("unshare", {"--pid", "--fork", CORVALEN_HOST});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

// A temporary folder on a mount that forbids execution cannot hold a module to map: the copy goes
// to the next place, here the module's own file.
TEST(Host, CopiesIntoNoFolderWhoseMountForbidsExecution) {
  if (runProcess("unshare", {"--mount", "true"}).status != 0) {
    GTEST_SKIP() << "no mount namespace to be had here";
  }
  const TempDir staging;
  const std::string shim = preloadable(staging, "tamper");
  const std::string module = staging.path() + "/report_seals.so";
  std::filesystem::copy_file(fixture("report_seals"), module);
  const TempDir folder;
  // A file of tmpfs can carry seals of its own, so only what kind of file it is counts here.
  for (const auto& [options, expected] :
       {std::pair{"noexec", "file: named\n"}, std::pair{"exec", "file: unnamed\n"}}) {
    std::string script = "mount -t tmpfs -o ";
    script.append(options).append(" none '").append(folder.path()).append("' && exec env -u XDG_RUNTIME_DIR");
    script.append(" TMPDIR='").append(folder.path()).append("' CORVALEN_TEST_NO_MEMFD=ENOSYS LD_PRELOAD='");
    script.append(shim).append("' '").append(CORVALEN_HOST).append("' --module '").append(module).append("'");
    const auto result =
        runProcess("unshare", {"--mount", "sh", "-c", script},
                   ProcessOptions{{}, {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"}});
    EXPECT_THAT(result.out, ::testing::EndsWith(expected)) << options << ": " << result.err;
    EXPECT_EQ(result.status, 0) << options;
  }
}

// Runs `script` as root of a mount and process namespace of its own, where it may mount over
// /proc; the host it starts with `exec` is process 1 there. Skips the test where namespaces
// cannot be made.
ProcessResult inNamespace(const std::string& script) {
  if (runProcess("unshare", {"--mount", "--pid", "--fork", "true"}).status != 0) {
    return {-1, "", ""};
  }
  return runProcess("unshare", {"--mount", "--pid", "--fork", "sh", "-c", script});
}

TEST(Host, RefusesWhenProcIsMissingOrNotTheSystemsOwn) {
#if defined(CORVALEN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' run time reads /proc itself, and fails without it";
#endif
  const std::string host = std::string("'") + CORVALEN_HOST + "'";
  const std::string module = std::string("'") + fixture("completing") + "'";
  auto missing = inNamespace("mount -t tmpfs none /proc && exec " + host + " --module " + module);
  if (missing.status == -1) {
    GTEST_SKIP() << "no mount namespace to be had here";
  }
  EXPECT_THAT(missing.err, StartsWith("corvalen: cannot load module '" + fixture("completing") +
                                      "': the loader reaches the checked copy as /proc/1/fd/"));
  EXPECT_THAT(missing.err, HasSubstr(", and /proc is not mounted (No such file or directory)\n"));
  EXPECT_EQ(missing.status, 2);

  // Files of its own where the host's descriptors would be.
  auto foreign = inNamespace(
      "mount -t tmpfs none /proc && mkdir -p /proc/1/fd && for n in 3 4 5 6 7 8 9; do "
      "cp " +
      module + " /proc/1/fd/$n; done && exec " + host + " --module " + module);
  EXPECT_THAT(foreign.err,
              HasSubstr(" is not the checked copy, so what is mounted on /proc is not this system's own\n"));
  EXPECT_EQ(foreign.status, 2);

  auto bundled = inNamespace("mount -t tmpfs none /proc && exec " + host);
  EXPECT_EQ(bundled.err,
            std::string(kRefusalPrefix) +
                "cannot find the running program: /proc/self/exe: No such file or directory (is /proc "
                "mounted?)\n");
  EXPECT_EQ(bundled.status, 2);
}

// A run under a limit on memory (RLIMIT_AS or RLIMIT_DATA, as prlimit names it) either works or
// ends in one line, near the least limit it works under: where memory runs out inside the host,
// the module or the system loader. Far below, a minimal C++ program dies of a signal as well.
class HostUnderAMemoryLimit : public ::testing::TestWithParam<const char*> {};

ProcessResult runLimited(const char* resource, std::uint64_t bytes) {
  return runProcess("prlimit", {std::string("--") + resource + "=" + std::to_string(bytes), CORVALEN_HOST});
}

TEST_P(HostUnderAMemoryLimit, EitherWorksOrEndsInOneLine) {
#if defined(CORVALEN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' own reservations need more address space than any limit here";
#endif
  constexpr std::uint64_t kPage = 4096;
  std::uint64_t fails = 0;
  std::uint64_t works = std::uint64_t{1} << 30U;
  ASSERT_EQ(runLimited(GetParam(), works).err, kReport);
  while (works - fails > kPage) {
    const std::uint64_t middle = (fails + works) / 2 / kPage * kPage;
    (runLimited(GetParam(), middle).err == kReport ? works : fails) = middle;
  }
  for (std::uint64_t pages = 0; pages <= 32; pages = pages == 0 ? 1 : pages * 2) {
    const auto result = runLimited(GetParam(), works - pages * kPage);
    const std::string where = std::to_string(pages) + " pages below the least limit that works";
    EXPECT_LT(result.status, 128) << where << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << where << ": " << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << where;
    EXPECT_EQ(result.out, "") << where;
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryLimits, HostUnderAMemoryLimit, ::testing::Values("as", "data"),
                         [](const auto& row) { return std::string(row.param); });

}  // namespace
}  // namespace corvalen::testing
