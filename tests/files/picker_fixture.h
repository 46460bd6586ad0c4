// Shared set-up of the file picker tests: a temporary tree whose "work"
// folder is drive c's current directory and whose "floppy" folder is drive a,
// a fresh screen, key queue and storage engine; the working directory and
// the drive setting are put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/session.h"
#include "common/tempdir.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/list_navigator.h"
#include "files/picker_internal.h"
#include "help/help.h"
#include "base/errors.h"
#include "storage/file_pointers.h"

// What the screen showed when F1 was pressed: the scripted F1 works as a
// probe inside a running picker (GetKey calls the help hook and goes on).
struct ScreenShot {
  std::vector<std::string> rows;
  std::vector<std::uint8_t> attrs;  // row after row
  std::uint8_t helpPage = 0;
  std::string row(int r) const { return rows[static_cast<std::size_t>(r)]; }
  std::string cols(int r, int from, int n) const { return row(r).substr(from, n); }
};
inline std::vector<ScreenShot> shots;
inline void TakeShot() {
  ScreenShot s;
  for (int r = 0; r < kRows; ++r) s.rows.push_back(RowText(r));
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) s.attrs.push_back(AttrAt(r, c));
  s.helpPage = HelpContext();
  shots.push_back(std::move(s));
}

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("QBX_DRIVES")) oldDrives_ = v;
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "floppy");
    std::filesystem::current_path(root_ / "work");
    setenv("QBX_DRIVES", ("a=" + (root_ / "floppy").string()).c_str(), 1);
    ResetDrives();
    qbx_test::ResetConsoleState();
    ResetHelp();
    SetHelpHook(&TakeShot);
    shots.clear();
    HbamInit(kSmallCache);
    ResetNavigator();
    ResetPicker();
  }
  void TearDown() override {
    SetHelpHook(nullptr);
    if (oldDrives_)
      setenv("QBX_DRIVES", oldDrives_->c_str(), 1);
    else
      unsetenv("QBX_DRIVES");
    ResetDrives();
  }

  static constexpr std::size_t kSmallCache = 256;

  void File(const std::filesystem::path& rel, std::string_view bytes = "data") {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  void Dir(const std::filesystem::path& rel) { std::filesystem::create_directories(root_ / rel); }
  // The DOS form of a folder of the tree on drive c ("\tmp\qbx-...\work").
  std::string DosPath(const std::filesystem::path& rel) const {
    std::string s = (root_ / rel).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  // Columns [from, from + n) of a row.
  static std::string Cols(int row, int from, int n) { return RowText(row).substr(from, n); }
  // Every pool number is back.
  static bool PoolAllFree() {
    for (bool f : Hbam().poolFree)
      if (!f) return false;
    return true;
  }

  qbx_test::ScratchDir scratch_{"qbx-picker-"};
  const std::filesystem::path root_ = scratch_.path;
  std::optional<std::string> oldDrives_;
};
