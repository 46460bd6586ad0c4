// FUZZ HARNESS: what the fuzz targets share.
//
// Each target is one LLVMFuzzerTestOneInput over the engine as qbxtool runs
// it: no reporter (a report abandons at once with ProgramEnd and
// LastFailure() tells what it was), no storage hooks, names taken as host
// paths. The files of a run live in a scratch folder of this process (under
// /dev/shm when it exists, else the system's temporary folder), removed at
// exit. BeginRun resets every module's state so that no run sees anything
// of the one before it.
//
// FUZZ_CHECK(cond, what): an oracle. When cond is false, prints what broke
// (and the failure last raised) to stderr and aborts, so that libFuzzer and
// the replay driver both record the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qbx_fuzz {

// The scratch folder of this process (made on first use), with a slash.
const std::string& ScratchFolder();
// ScratchFolder() + name.
std::string ScratchPath(std::string_view name);

// Every module reset, a cache of `buffers` buffers, the core on its own.
void BeginRun(std::size_t buffers);
// Buffers enough for a file of `bytes` bytes and the index it may grow.
std::size_t BuffersFor(std::size_t bytes);

// Whole-file bytes; abort when the scratch folder cannot be written or read.
void WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes);
std::string ReadBytes(const std::string& path);

// Runs body; true when it returned, false when a report abandoned it (the
// failure in LastFailure()). Anything else thrown propagates (a crash).
template <class Body>
bool Raises(Body&& body) {
  try {
    body();
    return false;
  } catch (const ProgramEnd&) {
    return true;
  }
}

// The file's jsonl dump: nullopt when it cannot be opened as a database or
// the dump met a damaged block (any report). Leaves file pointer 1 free.
std::optional<std::string> Dump(const std::string& path);
// The checker's verdict: empty when sound, else its first problem.
std::string VerifyProblem(const std::string& path);

const char* KindName(FailureKind kind);
[[noreturn]] void OracleFailed(const char* file, int line, const std::string& what);

}  // namespace qbx_fuzz

#define FUZZ_CHECK(cond, what)                                          \
  do {                                                                  \
    if (!(cond)) ::qbx_fuzz::OracleFailed(__FILE__, __LINE__, (what));  \
  } while (0)
