// The private copy as the host checks it while it makes it: the bytes checksummed are the bytes
// the copy holds, chunk after chunk of a module of any size, whatever happens to the module's file
// between the first look at its headers and the end of the copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "host/loading/module_file.hpp"
#include "platform/integrity/module_checksum.hpp"
#include "platform/integrity/module_layout.hpp"
#include "tests/host/module_files.hpp"
#include "tests/support/fixed_texts.hpp"
#include "tests/support/process.hpp"

namespace corvalen::testing {
namespace {

// A module on a mount of its own, mounted with `option` (noexec or exec), in a mount namespace of
// the run's, which ends with it.
ProcessResult runFromAMount(const TempDir& dir, const std::string& option) {
  const std::string mount = dir.path() + "/mount";
  std::filesystem::create_directory(mount);
  const std::string script = "mount -t tmpfs -o " + option +
                             R"( tmpfs "$1" && cp "$2" "$1/app.so" && exec "$3" --module "$1/app.so")";
  return runProcess("unshare", {"--mount", "--propagation", "private", "sh", "-c", script, "sh", mount,
                                CORVALEN_MODULE, CORVALEN_HOST});
}

ProcessOptions tamperingWith(const TempDir& dir, std::vector<std::string> environment) {
  environment.push_back("LD_PRELOAD=" + preloadable(dir, "tamper"));
  environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
  return ProcessOptions{{}, std::move(environment)};
}

// The system loader refuses to map a file of a noexec mount: the host refuses it before it copies
// it, since the copy would get round the mount's policy. The same module on an exec mount runs.
TEST(PrivateCopy, IsNotMadeOfAModuleOnANoexecMount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system takes root";
  }
  const TempDir dir;
  const auto refused = runFromAMount(dir, "noexec");
  EXPECT_EQ(refused.err, cannotLoad(dir.path() + "/mount/app.so", kOnNoExecMount));
  EXPECT_EQ(refused.status, 2);
  const auto runs = runFromAMount(dir, "exec");
  EXPECT_EQ(runs.err, kReport);
  EXPECT_EQ(runs.status, 1);
}

// A mount that cannot say whether it allows code (its file system has lost its server, say) is no
// more leave to get round it than a noexec one: the module is refused, in a line that says so.
TEST(PrivateCopy, IsNotMadeOfAModuleWhoseMountCannotSayWhetherItAllowsCode) {
  const TempDir dir;
  const auto refused = runProcess(CORVALEN_HOST, {"--module", CORVALEN_MODULE},
                                  tamperingWith(dir, {"CORVALEN_TEST_FSTATFS_ERROR=1"}));
  EXPECT_EQ(refused.err, cannotLoad(CORVALEN_MODULE, std::string(kMountUnknown) + ": Input/output error"));
  EXPECT_EQ(refused.status, 2);
}

// In this process: the copy of a module of one chunk and of one of several comes with the checksum
// of its bytes, taken as they were copied, which is the module's stamp.
TEST(PrivateCopy, ComesWithTheChecksumOfItsBytes) {
  for (const std::string& path : {std::string(CORVALEN_MODULE), fixture("large")}) {
    auto opened = host::openModule(path.c_str());
    ASSERT_TRUE(std::holds_alternative<host::OpenFile>(opened)) << path;
    auto& file = std::get<host::OpenFile>(opened);
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    const auto layout = std::get<integrity::ModuleLayout>(integrity::readModuleLayout(file.fd(), size));
    auto made = host::privateCopy(std::move(file), "copy", size, layout);
    ASSERT_TRUE(std::holds_alternative<host::PrivateCopy>(made)) << path;
    const auto& copy = std::get<host::PrivateCopy>(made);
    ASSERT_TRUE(copy.checksum.has_value()) << path;
    EXPECT_EQ(*copy.checksum, layout.stamp->checksum) << path;
    EXPECT_EQ(std::get<std::uint32_t>(integrity::moduleChecksum(copy.file.fd(), layout)), *copy.checksum)
        << path;
  }
}

// The module "completing" rewritten in place with other bytes once the host has read its headers
// and before it copies it: the copy holds the new bytes, whole, and they are what is checked,
// whether the headers read from the copy lay it out as those read before did, or otherwise (the
// segments, or only the stamp's note).
TEST(PrivateCopy, IsWhatIsCheckedWhereTheFileIsRewrittenBeforeItIsCopied) {
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  ModuleBytes damaged;  // the same headers, one byte of code changed
  damaged.bytes = contentsOf(fixture("completing"));
  damaged.bytes[damaged.section(".text").first + 4] ^= 0x10;
  const std::string damagedPath = dir.write("damaged.so", damaged.bytes);
  // The same size, another layout: its first segment, read-only, ends 8 bytes sooner, and it is
  // stamped again.
  ModuleBytes relaid;
  relaid.bytes = contentsOf(fixture("completing"));
  for (std::size_t i = 0; i < relaid.header().e_phnum; ++i) {
    Elf64_Phdr segment = relaid.segment(i);
    if (segment.p_type == PT_LOAD) {
      segment.p_filesz -= 8;
      segment.p_memsz -= 8;
      relaid.setSegment(i, segment);
      break;
    }
  }
  const std::string relaidPath = dir.write("relaid.so", relaid.bytes);
  ASSERT_EQ(stamp(relaidPath), 0);
  // The same headers, the stamp's note moved: it and the build ID's note before it trade places
  // in their segment, and it is stamped again. The checksum taken as the copy was made left the
  // old place's word out, not the new one's.
  ModuleBytes renoted;
  renoted.bytes = contentsOf(fixture("completing"));
  const auto [buildId, buildIdSize] = renoted.section(".note.gnu.build-id");
  const auto [slot, slotSize] = renoted.section(".note.corvalen.checksum");
  ASSERT_EQ(slot, buildId + buildIdSize);
  const std::string notes = renoted.bytes.substr(buildId, buildIdSize + slotSize);
  renoted.bytes.replace(buildId, notes.size(), notes.substr(buildIdSize) + notes.substr(0, buildIdSize));
  const std::string renotedPath = dir.write("renoted.so", renoted.bytes);
  ASSERT_EQ(stamp(renotedPath), 0);
  const std::string cut = dir.write("cut.so", contentsOf(fixture("completing")).substr(0, 4000));
  struct Rewrite {
    std::string with;
    std::string err;
    int status;
  };
  for (const Rewrite& rewrite : {Rewrite{relaidPath, "", 0}, Rewrite{renotedPath, "", 0},
                                 Rewrite{damagedPath, cannotLoad(module, kDamaged), 2},
                                 Rewrite{cut, cannotLoad(module, kChangedWhileRead), 2}}) {
    std::filesystem::copy_file(fixture("completing"), module,
                               std::filesystem::copy_options::overwrite_existing);
    const auto result = runProcess(CORVALEN_HOST, {"--module", module},
                                   tamperingWith(dir, {"CORVALEN_TEST_REWRITE_PATH=" + module,
                                                       "CORVALEN_TEST_REWRITE_WITH=" + rewrite.with,
                                                       "CORVALEN_TEST_REWRITE_WHEN=copying"}));
    EXPECT_EQ(result.err, rewrite.err) << rewrite.with;
    EXPECT_EQ(result.out, rewrite.status == 0 ? "main ran\n" : "") << rewrite.with;
    EXPECT_EQ(result.status, rewrite.status) << rewrite.with;
    EXPECT_TRUE(contentsOf(module) == contentsOf(rewrite.with)) << "the shim never rewrote the module";
  }
}

// Damage in any chunk of a module larger than one, and at either side of the chunks' edges, is
// found; the module whole runs.
TEST(PrivateCopy, ChecksumsEveryChunkOfALargeModule) {
  constexpr std::uint64_t kChunk = std::uint64_t{64} << 10U;  // what the host reads at a time
  ModuleBytes large;
  large.bytes = contentsOf(fixture("large"));
  const auto [start, length] = large.section(".rodata");
  ASSERT_GT(length, 3 * kChunk);
  const TempDir dir;
  const auto intact = runProcess(CORVALEN_HOST, {"--module", fixture("large")});
  EXPECT_EQ(intact.out, "main ran\n");
  EXPECT_EQ(intact.status, 0);
  std::vector<std::uint64_t> places = {start, start + length - 1, start + length / 2};
  for (std::uint64_t edge = kChunk; edge < start + length; edge += kChunk) {
    if (edge > start) {
      places.push_back(edge - 1);
      places.push_back(edge);
    }
  }
  for (const std::uint64_t at : places) {
    ModuleBytes damaged = large;
    damaged.bytes[at] ^= 0x04;
    const std::string path = dir.write("damaged.so", damaged.bytes);
    const auto result = runProcess(CORVALEN_HOST, {"--module", path});
    EXPECT_EQ(result.err, cannotLoad(path, kDamaged)) << "byte " << at;
    EXPECT_EQ(result.status, 2) << "byte " << at;
  }
}

// Rewritten in place again and again while the host copies it into a memory file: every run ends as
// a run does (the module's own end, or a refusal in one line), never by a signal.
TEST(PrivateCopy, RunsEndSoundlyWhileTheModuleIsRewritten) {
  const TempDir dir;
  const std::string module = dir.path() + "/module.so";
  std::filesystem::copy_file(fixture("large"), module);
  const std::string cut = dir.write("cut.so", contentsOf(fixture("large")).substr(0, 300000));
  const BackgroundProcess rewriter(
      "sh", {"-c", R"(while :; do cat "$1" >"$0"; cat "$2" >"$0"; cat "$3" >"$0"; done)", module,
             fixture("raising_main"), cut, fixture("large")});
  int signalled = 0;
  for (int run = 0; run < 200; ++run) {
    const auto result = runProcess(CORVALEN_HOST, {"--module", module});
    signalled += result.status >= 128 ? 1 : 0;
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.out.empty() || result.out == "main ran\n") << result.out;
  }
  EXPECT_EQ(signalled, 0);
}

}  // namespace
}  // namespace corvalen::testing
