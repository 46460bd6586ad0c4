// Shared set-up of the storage engine tests: a fresh temporary directory as
// the current directory of drive c, a blank screen, scripted keys, reset
// error state, block file faults and counters, and a small block cache.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "files/dosdir.h"
#include "help/help.h"
#include "shell/errors.h"
#include "storage/blockfile.h"
#include "storage/format.h"
#include "storage/hbam.h"
#include "storage/hcache.h"

class EngineTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSmallCache = 64;

  void SetUp() override {
    oldDir_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qbxstoreXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    ResetScreen();
    ResetKeyboard();
    ResetErrors();
    UseScriptedKeys();
    SetHelpHook(nullptr);
    SetIdleFlushHook(nullptr);
    ResetDrives();
    ResetBlockFiles();
    HbamInit(kSmallCache);
    SetHelpContext(0);
  }

  void TearDown() override {
    HbamInit(kMinCacheBuffers);  // closes what a test left open
    ResetBlockFiles();
    ResetErrors();
    std::filesystem::current_path(oldDir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 public:
  // A block with the header words and its entry bytes from position 1; the
  // last position is the number of entry bytes.
  static BlockData Block(std::uint16_t level, std::uint16_t previous, std::uint16_t next,
                         std::uint16_t first, const std::vector<std::uint8_t>& entries) {
    BlockData d{};
    SetBlockLevel(d, level);
    SetBlockPrevious(d, previous);
    SetBlockNext(d, next);
    SetBlockFirst(d, first);
    SetBlockLast(d, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i)
      d[EntryOffset(static_cast<std::uint16_t>(i + 1))] = entries[i];
    return d;
  }

 protected:
  void WriteBlocks(const std::string& name, const std::vector<BlockData>& blocks) const {
    std::string bytes;
    for (const BlockData& b : blocks)
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    WriteFile(name, bytes);
  }

  // Row 24 (the message line) as code page 437 bytes.
  static std::string MessageLine() { return RowText(24); }

  std::filesystem::path dir_;
  std::filesystem::path oldDir_;
};
