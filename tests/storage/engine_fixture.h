// Shared set-up of the storage engine tests: a fresh temporary directory as
// the current directory of drive c, a blank screen, scripted keys, reset
// error state, block file faults and counters, and a small block cache (all
// from the common engine base); builders of raw blocks.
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

#include "common/engine_fixture.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "help/help.h"
#include "base/errors.h"
#include "storage/block_file.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/block_cache.h"

class EngineTest : public qbx_test::ScratchEngineTest {
 protected:
  EngineTest() : ScratchEngineTest("qbxstore") {}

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
};
