// Shared set-up of the console tests: a blank screen, fresh key state and an
// empty scripted key queue.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/session.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "base/errors.h"

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { qbx_test::ResetConsoleState(); }
  void TearDown() override {
    SetHelpHook(nullptr);
    SetIdleFlushHook(nullptr);
  }
  // Columns [from, from + n) of a row as code page 437 bytes.
  static std::string Cols(int row, int from, int n) { return RowText(row).substr(from, n); }
};
