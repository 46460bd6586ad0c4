// Fuzz target: arbitrary bytes as the damaged file of a Recover. Oracles:
// the run ends without a report (every damage is the scan's to pass over)
// and completes,
// every block of the output reached the disk, and the output passes the
// checker. The damaged file is only read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "harness.h"
#include "recover/recover.h"
#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/object_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qbx_fuzz;
  BeginRun(BuffersFor(size) + 256);
  const std::string damagedPath = ScratchPath("damaged.db");
  const std::string outPath = ScratchPath("recovered.db");
  WriteBytes(damagedPath, std::span<const std::uint8_t>(data, size));

  BlockFile damaged;
  FUZZ_CHECK(OpenBlockFile(damaged, damagedPath), "the damaged file cannot be opened");
  bool created = false;
  RecoverReport report;
  const bool raised = Raises([&] {
    RecoverOutput output;
    created = CreateRecoverOutput(outPath, output);
    if (created) report = RecoverFile(damaged, output);
  });
  CloseBlockFile(damaged);
  FUZZ_CHECK(created, "the output cannot be created");
  FUZZ_CHECK(!raised, std::string("Recover ended with a report: ") + KindName(LastFailure().kind));
  // A small input fits the output whole: nothing may be left unread.
  FUZZ_CHECK(report.outcome == RecoverOutcome::Complete, "Recover did not complete: " + report.failure);
  FUZZ_CHECK(CacheStats().failedWriteBacks == 0 && BlockFileStats().failedCommits == 0,
             "not every block of the output was written");
  const std::string problem = VerifyProblem(outPath);
  FUZZ_CHECK(problem.empty(), "the recovered file fails the checker: " + problem);
  FUZZ_CHECK(ReadBytes(damagedPath) == std::string(reinterpret_cast<const char*>(data), size),
             "Recover changed the damaged file");
  return 0;
}
