// Base of the tests that run the storage engine on real files: a scratch
// folder as the current directory (put back and removed after the test), a
// fresh console, drives read again, block files and their faults reset, and
// a small block cache. TearDown closes what a test left open. Path, ReadFile
// and WriteFile work on names inside the scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/session.h"
#include "common/tempdir.h"
#include "platform/dos_drives.h"
#include "help/help.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"
#include "storage/block_cache.h"

namespace qbx_test {

class ScratchEngineTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSmallCache = 64;

  // PREFIX starts the scratch folder's name.
  explicit ScratchEngineTest(std::string_view prefix) : scratch_(prefix), dir_(scratch_.path) {}

  void SetUp() override {
    std::filesystem::current_path(dir_);
    ResetConsoleState();
    ResetDrives();
    ResetBlockFiles();
    HbamInit(kSmallCache);
    SetHelpContext(0);
  }

  void TearDown() override {
    HbamInit(kMinCacheBuffers);  // closes what a test left open
    ResetBlockFiles();
    ResetErrors();
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string ReadFile(const std::string& name) const { return ReadFileBytes(dir_ / name); }
  void WriteFile(const std::string& name, const std::string& bytes) const { WriteFileBytes(dir_ / name, bytes); }

  ScratchDir scratch_;  // first: made before and removed after everything else
  const std::filesystem::path dir_;
};

}  // namespace qbx_test
