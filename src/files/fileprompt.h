// The file name prompt used for every file name (the database name at the
// title screen, Recover's output name).
#pragma once

#include <cstddef>
#include <string_view>

#include "console/utils.h"

// Validates and normalises a typed name into `name` (capacity nameMax): at
// most 8 characters of base name and 3 of extension, the default extension
// added, letter case as typed. False when the name is not valid.
bool SplitFileName(std::string_view typed, std::string_view defaultExt, LString& name);

// Edits `name` at (row, col) with the menu line of menu 1 on row 24; F2 opens
// the file picker. Returns false on Esc. `prompt` is shown again on row 23
// after a rejected name.
bool PromptFileName(int row, int col, std::string_view prompt, std::string_view defaultExt,
                    std::size_t nameMax, LString& name);
