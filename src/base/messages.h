// The program's fixed message texts that more than one layer shows or
// tests, in code page 437, byte for byte as the screen shows them.
#pragma once

#include <string_view>

inline constexpr char kEnterGlyph[] = "\x11\xC4\xC4\xD9";  // the Enter key as drawn

inline constexpr std::string_view kDamagedFileMessage =
    "Warning: The file is damaged.        Press F1 for Help, or Esc to cancel.";
inline constexpr std::string_view kNotCompressedMessage =
    "The file could not be compressed.    Press F1 for Help, or Esc to cancel.";
inline constexpr std::string_view kDiskFullMessage =
    "Warning: The disk is full.  Press F1 for Help, or \x11\xC4\xC4\xD9 to compress the file.";
inline constexpr std::string_view kNotEnoughMemoryMessage =
    "There is not enough memory in your system to run Quillbox. Press Esc.";
inline constexpr std::string_view kPleaseWait = "(Please wait)";
