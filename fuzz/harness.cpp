/*
 * Gives the fuzz targets a fresh engine for each run, moves whole files in and out of a scratch
 * folder, and turns the engine's dump and checker into values that can be compared. A run starts
 * with BeginRun, which stores its cache size in runBuffers; Dump uses that size again to set the
 * cache up anew after a failed open or a report. Trouble with the scratch files themselves aborts
 * through HarnessBroke, apart from broken oracles, which end in OracleFailed.
 */
#include "harness.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "recover/recover.h"
#include "recover/repair.h"
#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/btree.h"
#include "storage/dump.h"
#include "storage/file_pointers.h"
#include "storage/format.h"
#include "storage/storage_hooks.h"
#include "storage/verify.h"

namespace qbx_fuzz {
namespace {

// Prints errno, so call it directly after the system call that failed.
[[noreturn]] void HarnessBroke(const std::string& what) {
  std::fprintf(stderr, "fuzz harness: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

struct Scratch {
  std::string folder;
  Scratch() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                      : std::filesystem::temp_directory_path();
    std::string pattern = (base / "qbxfuzz.XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so it needs a writable string that
    // ends in them; the slash can only be added afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) HarnessBroke("mkdtemp " + pattern);
    folder = pattern + "/";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

std::size_t runBuffers = kMinCacheBuffers;  // the cache size of the run under way

}  // namespace

const std::string& ScratchFolder() {
  // Built on the first call and removed by its destructor at normal exit. abort() runs no
  // destructors, so after a failed oracle the folder stays.
  static Scratch scratch;
  return scratch.folder;
}

std::string ScratchPath(std::string_view name) { return ScratchFolder() + std::string(name); }

std::size_t BuffersFor(std::size_t bytes) {
  constexpr std::size_t kHeadroom = 64;
  constexpr std::size_t kMostBuffers = 4096;  // inputs are small; a big cache only slows each run
  const std::size_t blocks = bytes / kBlockSize;
  // Whole blocks, a sixteenth more and the headroom: 160 blocks give 160 + 10 + 64 = 234 buffers,
  // unless the minimum is higher. From 3795 blocks on, the sum reaches the cap of 4096.
  return std::clamp(blocks + blocks / 16 + kHeadroom, kMinCacheBuffers, kMostBuffers);
}

// Clears the error state too, so a caller that needs LastFailure() must copy it first.
void BeginRun(std::size_t buffers) {
  ResetErrors();
  SetReporter(Reporter{});
  SetStorageHooks(StorageHooks{});
  ResetBlockFiles();
  SetFileNaming(FileNaming::HostPaths);
  runBuffers = buffers;
  HbamInit(buffers);
  ResetFilePointerIds();
  ResetCacheStats();
  ResetHbsubs();
  ResetRecover();
  ResetRepair();
}

void WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Runs reuse the same names, so O_TRUNC is what keeps the tail of a longer earlier input out of
  // this one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) HarnessBroke("open " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part: if 4096 of 10000 bytes go out, the next turn starts at 4096 with
    // 5904 left. A return of 0 counts as failure, or the loop might never end.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) HarnessBroke("write " + path);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) HarnessBroke("close " + path);
}

std::string ReadBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) HarnessBroke("open " + path);
  std::string out;
  char chunk[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) HarnessBroke("read " + path);
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) HarnessBroke("close " + path);
  return out;
}

std::optional<std::string> Dump(const std::string& path) {
  constexpr int kFp = 1;
  std::string out;
  bool opened = false;
  const bool raised = Raises([&] {
    opened = DbOpen(kFp, path);
    if (opened) DumpDatabase(FileOf(kFp), DumpFormat::kJsonl, out);
  });
  // A report leaves the file open: it is closed unwritten (nothing was
  // changed), so the next open starts clean.
  if (raised || !opened) {
    // Text dumped before the report is dropped, so a partial dump is never compared as a whole
    // one.
    HbamInit(runBuffers);
    return std::nullopt;
  }
  ReleaseFilePointer(kFp);
  return out;
}

std::string VerifyProblem(const std::string& path) {
  const VerifyResult r = VerifyDatabase(path);
  return r.ok() ? std::string() : r.problems.front();
}

const char* KindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::FileCheck:
      return "file check";
    case FailureKind::Fatal:
      return "fatal";
    case FailureKind::Internal:
      return "internal error";
    case FailureKind::NotEnoughMemory:
      return "not enough memory";
    case FailureKind::DamagedFile:
      return "damaged file";
    case FailureKind::NotCompressed:
      return "not compressed";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

void OracleFailed(const char* file, int line, const std::string& what) {
  const Failure& last = LastFailure();
  std::fprintf(stderr, "%s:%d: oracle failed: %s\n  last failure raised: %s %d \"%s\" block %u at %s\n", file,
               line, what.c_str(), KindName(last.kind), last.code, last.text.c_str(), last.block,
               LocationText(last.location).c_str());
  // abort() need not flush streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace qbx_fuzz
