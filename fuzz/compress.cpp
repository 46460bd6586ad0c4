// Fuzz target: Compress on a database file (the corpus holds sound files;
// the fuzzer's mutations make them damaged ones). Files that cannot be
// opened as a database are passed over. Oracles:
//   - Compress returned: the file passes the checker and dumps exactly the
//     entries the input dumped (an input whose dump met a damaged block
//     must not come back from Compress at all: its entries are not known);
//   - Compress refused (a refusal returned, or a report): after the next
//     open the file is as it was, byte for byte, or it dumps the same
//     entries as before (when the input dumped).
// An internal error is never a clean end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "compress/compress.h"
#include "harness.h"
#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qbx_fuzz;
  const std::string input(reinterpret_cast<const char*>(data), size);
  BeginRun(BuffersFor(size));
  const std::string path = ScratchPath("compress.db");
  WriteBytes(path, std::span<const std::uint8_t>(data, size));
  const auto before = Dump(path);

  BeginRun(BuffersFor(size));
  bool opened = false;
  CompressStats stats;
  const bool raised = Raises([&] {
    opened = DbOpen(1, path);
    if (opened && !FileOf(1).readOnly) stats = CompressOpenFile(1);
  });
  if (!raised && !opened) return 0;  // not a database: nothing to compress
  const FailureKind kind = LastFailure().kind;
  BeginRun(BuffersFor(size));  // whatever a report left open is closed unwritten

  if (raised || !stats.Done()) {
    if (raised) {
      FUZZ_CHECK(kind != FailureKind::Internal && kind != FailureKind::NotEnoughMemory,
                 std::string("Compress ended with ") + KindName(kind));
    }
    // A refusal (returned or raised) leaves the file to the next open, which
    // puts back what a journal holds: that is the file the user meets.
    Dump(path);
    if (ReadBytes(path) == input) return 0;
    FUZZ_CHECK(before.has_value(), "a refused Compress changed a file that did not dump");
    const auto after = Dump(path);
    FUZZ_CHECK(after == before, "a refused Compress changed the file's entries");
    return 0;
  }
  FUZZ_CHECK(CacheStats().failedWriteBacks == 0 && BlockFileStats().failedCommits == 0,
             "not every block was written");
  const std::string problem = VerifyProblem(path);
  FUZZ_CHECK(problem.empty(), "Compress succeeded and left a file that fails the checker: " + problem);
  FUZZ_CHECK(before.has_value(), "Compress succeeded on a file whose dump meets a damaged block");
  FUZZ_CHECK(Dump(path) == before, "Compress succeeded and the entries changed");
  return 0;
}
