// DRY RUN: runs the engine over a database file so that nothing it writes
// reaches the disk, and, through that, what a Compress would leave.
//
// While a DryRunScope is alive, the host file table in force
// (platform/host_files.h) is one that opens every file for reading only
// and holds its bytes in memory: reads see the writes made so far, writes,
// truncations and syncs change only the memory, and a file cannot be
// created, renamed or removed. The table in force before comes back when
// the scope ends. REQUIRES no other scope alive; its state is one struct that
// ResetDryRun clears.
//
// CompressDryRun (fp, name): opens `name` on file pointer `fp` (REQUIRES it
//   free) inside a dry run and runs the Compress core on it; returns its
//   figures. False with `error` when the file cannot be opened as a
//   database. A damaged file is the damaged-file report (the file pointer
//   is released on the way out).
#pragma once

#include <string>
#include <string_view>

#include "compress/compress.h"

struct DryRunScope {
  DryRunScope();
  ~DryRunScope();
  DryRunScope(const DryRunScope&) = delete;
  DryRunScope& operator=(const DryRunScope&) = delete;
};

void ResetDryRun();

bool CompressDryRun(int fp, std::string_view name, CompressStats& stats, std::string& error);
