// Fuzz target: arbitrary bytes as a database file, opened, dumped whole and
// checked. Nothing may crash, hang or read outside a block; a report of
// the engine (the damaged-file report above all) is a clean end. Oracles:
// a file the checker calls sound dumps to the end, and the checker gives
// the same verdict twice (it never changes the file), and on a sound file
// the checker counts as many entries as the dump has lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "harness.h"
#include "storage/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qbx_fuzz;
  const std::span<const std::uint8_t> bytes(data, size);
  BeginRun(BuffersFor(size));
  const std::string path = ScratchPath("input.db");
  WriteBytes(path, bytes);

  const auto dump = Dump(path);
  const VerifyResult checked = VerifyDatabase(path);
  FUZZ_CHECK(checked.ok() == VerifyProblem(path).empty(), "the checker changed its verdict on a second run");
  if (checked.ok()) {
    FUZZ_CHECK(dump.has_value(), "a file the checker calls sound does not dump");
    const auto lines = static_cast<std::uint64_t>(std::count(dump->begin(), dump->end(), '\n'));
    FUZZ_CHECK(lines == checked.entries, "the checker counts " + std::to_string(checked.entries) +
                                             " entries, the dump has " + std::to_string(lines) + " lines");
  }
  FUZZ_CHECK(ReadBytes(path) == std::string(reinterpret_cast<const char*>(data), size),
             "opening, dumping or checking changed the file");
  return 0;
}
