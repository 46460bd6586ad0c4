// SAMPLE: a realistic database for trying the utilities, made through
// DbCreateNew and the file pointer operations.
//
// MakeSampleDatabase (name, records): REQUIRES file pointer 1 free and the
// engine initialised. Creates the file with the skeleton of a new database,
// then: six fields ([03]/[05]: names, types text 1 and 6, number 2, date 3,
// time 9), two layouts ([04]/[05]: the first naming three fields, the
// second every field, one element also naming the link), the link groups of
// [0A] with one link, and `records` records in [05] with plausible values
// (some repeated, some with code page 437 letters, some fields holding a
// group of repeated values), the record counter [00] following them. The
// same arguments always give the same file. Leaves file pointer 1 released.
// False with LastFileError set when the file cannot be created.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::uint32_t kDefaultSampleRecords = 500;

bool MakeSampleDatabase(std::string_view name, std::uint32_t records);
