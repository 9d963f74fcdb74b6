// The host and the real module, end to end, as separate processes.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixed_texts.hpp"
#include "support/process.hpp"
#include "support/raised_values.hpp"

namespace corvalen {
namespace {

using testing::ProcessOptions;
using testing::runProcess;
using ::testing::StartsWith;
using testing::TempDir;

using testing::failureLine;
using testing::kReport;
using testing::raisedValue;

// The fixture module NAME (tests/host/fixtures/NAME.cpp).
std::string fixture(const std::string& name) {
  return std::string(CORVALEN_FIXTURE_DIR) + "/" + name + ".so";
}

TEST(Host, RunsTheAppAndReportsHowMainEnded) {
  for (const char* program : {CORVALEN_RUN_COMMAND, CORVALEN_HOST}) {
    const auto result = runProcess(program, {});
    EXPECT_EQ(result.err, kReport) << program;
    EXPECT_EQ(result.out, "") << program;
    EXPECT_EQ(result.status, 1) << program;
  }
}

// What the failing_plugins fixture prints: a line for each of its plug-ins, in manifest order.
std::string failingPluginLines() {
  const std::pair<const char*, const char*> plugins[] = {
      {"fails.error", "StdException"}, {"fails.unsupported", "Ours"}, {"fails.text", "CString"},
      {"fails.string", "StdString"},   {"fails.number", "Int"},       {"fails.oddtype", "NoStandardKind"},
      {"fails.controls", "Controls"},  {"fails.foreign", "Foreign"},  {"fails.long", "LongText"},
      {"fails.last", "InvalidUtf8"}};
  std::string lines;
  for (const auto& [identifier, raised] : plugins) {
    lines += failureLine(identifier, raisedValue(raised).text);
  }
  return lines;
}

TEST(Host, PrintsEachFailedRegistrationInOrderThenRunsMain) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")});
  EXPECT_EQ(result.out, failingPluginLines());
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, OutputThatCannotBeWrittenCostsOnlyThoseLines) {
  for (const auto out : {testing::Stdout::kClosed, testing::Stdout::kFull, testing::Stdout::kBrokenPipe}) {
    const auto result =
        runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")}, ProcessOptions{{}, {}, out});
    EXPECT_EQ(result.err, kReport) << static_cast<int>(out);
    EXPECT_EQ(result.status, 1) << static_cast<int>(out);
  }
}

TEST(Host, AWriteToASlowNonBlockingOutputWaitsAndKeepsEveryLineWhole) {
  const auto result = runProcess(CORVALEN_HOST, {"--module", fixture("failing_plugins")},
                                 ProcessOptions{{}, {}, testing::Stdout::kSlowNonBlockingPipe});
  EXPECT_EQ(result.out, failingPluginLines());
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, EndsEachRunAsItsModuleEndsIt) {
  struct Case {
    const char* fixture;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"completing", "main ran\n", "", 0},
      // A step that raises out of its call is reported, and main does not run.
      {"raising_registration", "",
       "Unhandled error in registerPlatformPlugins: std::runtime_error: step refused\n", 1},
      {"raising_main", "", "Unhandled error in main: std::runtime_error: raised out of the call\n", 1},
      {"suspended_main", "", "corvalen: main is still waiting, and nothing is left that could resume it\n",
       1},
      {"foreign_main", "", "Unhandled error in main: ForeignException: " + raisedValue("Foreign").text + "\n",
       1},
  };
  for (const Case& row : cases) {
    const auto result = runProcess(CORVALEN_HOST, {"--module", fixture(row.fixture)});
    EXPECT_EQ(result.out, row.out) << row.fixture;
    EXPECT_EQ(result.err, row.err) << row.fixture;
    EXPECT_EQ(result.status, row.status) << row.fixture;
  }
}

TEST(Host, HelpAndVersionGoToStandardOutput) {
  const auto help = runProcess(CORVALEN_HOST, {"--help"});
  EXPECT_THAT(help.out, StartsWith("usage: corvalen [--module PATH] [--help] [--version]\n"));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  const auto version = runProcess(CORVALEN_HOST, {"--module", fixture("raising_main"), "--version"});
  EXPECT_EQ(version.out, "corvalen " CORVALEN_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);
}

TEST(Host, RefusesBadInputInOneLineWithStatusTwo) {
  const TempDir dir;
  const std::string text = dir.write("notes.so", std::string(200, '#') + " not a shared library\n");
  const std::string empty = dir.write("empty.so", "");
  struct Case {
    std::vector<std::string> arguments;
    std::string line;  // the start of the line, before any text of the loader's
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "corvalen: unknown option '--bogus'; try 'corvalen --help'"},
      {{"stray"}, "corvalen: unexpected argument 'stray'; try 'corvalen --help'"},
      {{"--module"}, "corvalen: missing path after '--module'; try 'corvalen --help'"},
      {{"--module="}, "corvalen: empty path given to '--module'; try 'corvalen --help'"},
      {{"--module", "a.so", "--module", "b.so"}, "corvalen: more than one '--module'; try 'corvalen --help'"},
      {{"--module", dir.path() + "/missing.so"},
       "corvalen: cannot load module '" + dir.path() + "/missing.so': No such file or directory"},
      {{"--module", dir.path()}, "corvalen: cannot load module '" + dir.path() + "': it is a directory"},
      {{"--module", "/dev/null"}, "corvalen: cannot load module '/dev/null': it is not a regular file"},
      {{"--module", text}, "corvalen: cannot load module '" + text + "': it is not an ELF file"},
      {{"--module", empty}, "corvalen: cannot load module '" + empty + "': the file is empty"},
      {{"--module", fixture("no_entry")},
       "corvalen: '" + fixture("no_entry") + "' is not a corvalen module: " + fixture("no_entry") +
           ": undefined symbol: corvalen_module"},
      {{"--module", fixture("raising_entry")},
       "corvalen: '" + fixture("raising_entry") + "' raised an error from its module entry: entry refused"},
      {{"--module", fixture("wrong_abi")},
       "corvalen: '" + fixture("wrong_abi") + "' has module ABI version 999; this host needs version 1"},
      {{"--module", fixture("null_main")}, "corvalen: '" + fixture("null_main") + "' has no main routine"},
      {{"--module", fixture("entry_as_data")},
       "corvalen: '" + fixture("entry_as_data") +
           "' is not a corvalen module: its corvalen_module is not a function"},
      {{"--module", fixture("entry_as_thread_local")},
       "corvalen: '" + fixture("entry_as_thread_local") +
           "' is not a corvalen module: its corvalen_module is not a function"},
      {{"--module", fixture("missing_symbol")},
       "corvalen: cannot load module '" + fixture("missing_symbol") + "': " + fixture("missing_symbol") +
           ": undefined symbol: corvalen_print_in_colour"},
  };
  for (const Case& row : cases) {
    const auto result = runProcess(CORVALEN_HOST, row.arguments);
    const std::string context = row.arguments.back();
    EXPECT_EQ(result.status, 2) << context;
    EXPECT_EQ(result.err, row.line + "\n") << context;
    EXPECT_EQ(result.out, "") << context;
  }
}

TEST(Host, LoadsItsOwnModuleNotOneInTheWorkingDirectoryOrSearchPath) {
  // Decoys that complete normally, where a careless host would look: beside the working
  // directory, under it in the bundle's layout, and on the library search path.
  const TempDir dir;
  const std::string work = dir.path() + "/bin";
  for (const char* place :
       {"bin/libcorvalen_app.so", "bin/lib/libcorvalen_app.so", "lib/corvalen/libcorvalen_app.so"}) {
    const std::string decoy = dir.path() + "/" + place;
    std::filesystem::create_directories(std::filesystem::path(decoy).parent_path());
    std::filesystem::copy_file(fixture("completing"), decoy);
  }
  const auto result = runProcess(CORVALEN_HOST, {}, ProcessOptions{work, {"LD_LIBRARY_PATH=" + work}});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);

  // A bare name given to --module is a file in the working directory, never a search.
  const auto bare = runProcess(CORVALEN_HOST, {"--module", "libcorvalen_app.so"}, ProcessOptions{work, {}});
  EXPECT_EQ(bare.err, "") << "the decoy in the working directory is the one named";
  EXPECT_EQ(bare.status, 0);
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A module file and its headers, to damage as an interrupted copy or a bad build would.
struct ModuleBytes {
  std::string bytes = contentsOf(CORVALEN_MODULE);

  [[nodiscard]] Elf64_Ehdr header() const {
    Elf64_Ehdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
  }
  void setHeader(const Elf64_Ehdr& header) { std::memcpy(bytes.data(), &header, sizeof header); }
  [[nodiscard]] Elf64_Phdr segment(std::size_t i) const {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header().e_phoff + i * sizeof segment, sizeof segment);
    return segment;
  }
  void setSegment(std::size_t i, const Elf64_Phdr& segment) {
    std::memcpy(bytes.data() + header().e_phoff + i * sizeof segment, &segment, sizeof segment);
  }
  // The index of the last loadable segment, and where the last byte of any of them ends.
  [[nodiscard]] std::pair<std::size_t, std::uint64_t> lastLoad() const {
    std::pair<std::size_t, std::uint64_t> last{0, 0};
    for (std::size_t i = 0; i < header().e_phnum; ++i) {
      if (segment(i).p_type == PT_LOAD) {
        last = {i, std::max(last.second, segment(i).p_offset + segment(i).p_filesz)};
      }
    }
    return last;
  }
};

std::string segmentPastTheEnd(std::size_t index, std::uint64_t end, std::size_t size) {
  return "it is cut short or damaged: its loadable segment " + std::to_string(index) + " ends at byte " +
         std::to_string(end) + ", past the end of the file (" + std::to_string(size) + " bytes)";
}

TEST(Host, RefusesADamagedModuleFileInOneLineBeforeTheLoaderMapsIt) {
  const ModuleBytes real;
  const auto [last, end] = real.lastLoad();
  const std::size_t phnum = real.header().e_phnum;
  struct Damage {
    const char* name;
    std::function<void(ModuleBytes&)> apply;
    std::string reason;
  };
  const std::vector<Damage> damages = {
      {"cut inside the ELF header", [](ModuleBytes& m) { m.bytes.resize(20); },
       "it is cut short inside its ELF header"},
      {"cut inside the program headers", [](ModuleBytes& m) { m.bytes.resize(100); },
       "its program header table lies outside the file (bytes 64 to " + std::to_string(64 + phnum * 56) +
           " of 100)"},
      {"cut inside the last segment", [end = end](ModuleBytes& m) { m.bytes.resize(end - 1); },
       segmentPastTheEnd(last, end, end - 1)},
      {"a segment that runs past the end",
       [last = last](ModuleBytes& m) {
         Elf64_Phdr segment = m.segment(last);
         segment.p_filesz += m.bytes.size();
         m.setSegment(last, segment);
       },
       segmentPastTheEnd(last, real.segment(last).p_offset + real.segment(last).p_filesz + real.bytes.size(),
                         real.bytes.size())},
      {"program headers past the end",
       [](ModuleBytes& m) {
         Elf64_Ehdr header = m.header();
         header.e_phoff = std::uint64_t{1} << 40U;
         m.setHeader(header);
       },
       "its program header table lies outside the file (bytes 1099511627776 to " +
           std::to_string((std::uint64_t{1} << 40U) + phnum * 56) + " of " +
           std::to_string(real.bytes.size()) + ")"},
      {"program headers whose end wraps round",
       [](ModuleBytes& m) {
         Elf64_Ehdr header = m.header();
         header.e_phoff = UINT64_MAX - 15;
         m.setHeader(header);
       },
       "its program header table lies outside the file (bytes 18446744073709551600 to past 2^64 of " +
           std::to_string(real.bytes.size()) + ")"},
      {"program headers of the wrong size",
       [](ModuleBytes& m) {
         Elf64_Ehdr header = m.header();
         header.e_phentsize = 32;
         m.setHeader(header);
       },
       "its program headers are 32 bytes each, not 56"},
      {"another machine",
       [](ModuleBytes& m) {
         Elf64_Ehdr header = m.header();
         header.e_machine = EM_AARCH64;
         m.setHeader(header);
       },
       "it is built for AArch64 (64-bit); this host runs x86-64 (64-bit)"},
      {"another class", [](ModuleBytes& m) { m.bytes[EI_CLASS] = ELFCLASS32; },
       "it is built for x86-64 (32-bit); this host runs x86-64 (64-bit)"},
      {"an executable",
       [](ModuleBytes& m) {
         Elf64_Ehdr header = m.header();
         header.e_type = ET_EXEC;
         m.setHeader(header);
       },
       "it is an executable, not a shared object"},
  };
  const TempDir dir;
  for (const Damage& damage : damages) {
    ModuleBytes module;
    damage.apply(module);
    const std::string path = dir.write("damaged.so", module.bytes);
    const auto result = runProcess(CORVALEN_HOST, {"--module", path});
    EXPECT_EQ(result.err, "corvalen: cannot load module '" + path + "': " + damage.reason + "\n")
        << damage.name;
    EXPECT_EQ(result.out, "") << damage.name;
    EXPECT_EQ(result.status, 2) << damage.name;
  }

  // Cut past its loadable segments, it lost only what the loader never reads: it still runs.
  ModuleBytes cut;
  cut.bytes.resize(end);
  const auto result = runProcess(CORVALEN_HOST, {"--module", dir.write("cut.so", cut.bytes)});
  EXPECT_EQ(result.err, kReport);
  EXPECT_EQ(result.status, 1);
}

TEST(Host, LoadsTheFileItCheckedNotOneSwappedIntoItsPlace) {
  // The preloaded shim renames the decoy over the module the moment the host first opens it:
  // a host that opened the path a second time, or handed it to the loader, would run the decoy.
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  const std::string decoy = dir.path() + "/decoy.so";
  std::filesystem::copy_file(fixture("completing"), module);
  std::filesystem::copy_file(fixture("raising_main"), decoy);
  const auto result =
      runProcess(CORVALEN_HOST, {"--module", module},
                 ProcessOptions{{},
                                {"LD_PRELOAD=" + fixture("swap_on_open"), "CORVALEN_TEST_SWAP_PATH=" + module,
                                 "CORVALEN_TEST_SWAP_WITH=" + decoy,
                                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "main ran\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(std::filesystem::exists(decoy)) << "the shim never saw the module opened";
}

TEST(Host, LoadsAModuleUnderAFolderNamedLikeALoaderVariable) {
  const TempDir dir;
  for (const char* folder : {"$ORIGIN", "$LIB", "$PLATFORM", "${ORIGIN}"}) {
    const std::string module = dir.path() + "/" + folder + "/module.so";
    std::filesystem::create_directories(std::filesystem::path(module).parent_path());
    std::filesystem::copy_file(fixture("completing"), module);
    const auto result = runProcess(CORVALEN_HOST, {"--module", module});
    EXPECT_EQ(result.err, "") << folder;
    EXPECT_EQ(result.out, "main ran\n") << folder;
    EXPECT_EQ(result.status, 0) << folder;
  }
}

TEST(Host, EndsWhatReachesTerminateInOneLine) {
  struct Case {
    const char* fixture;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {"raising_constructor",
       "corvalen: cannot load module '" + fixture("raising_constructor") +
           "': it raised an error while it was loaded: std::runtime_error: constructor refused",
       2},
      {"noexcept_entry_raising",
       "corvalen: cannot load module '" + fixture("noexcept_entry_raising") +
           "': it raised an error while it was loaded: std::logic_error: no descriptor today",
       2},
      {"raise_during_unwinding",
       "corvalen: stopped by an error that could not be handled: std::runtime_error: raised while unwinding",
       1},
  };
  for (const Case& row : cases) {
    const auto result = runProcess(CORVALEN_HOST, {"--module", fixture(row.fixture)});
    EXPECT_EQ(result.err, row.line + "\n") << row.fixture;
    EXPECT_EQ(result.out, "") << row.fixture;
    EXPECT_EQ(result.status, row.status) << row.fixture;
  }
}

std::set<std::string> exportedSymbols(const std::string& library) {
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::set<std::string> names;
  char line[4096];
  while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    names.insert(name);
  }
  return names;
}

TEST(Module, ExportsOnlyItsEntry) {
  EXPECT_EQ(exportedSymbols(CORVALEN_MODULE), std::set<std::string>{"corvalen_module"});
}

}  // namespace
}  // namespace corvalen
