// DBMISC: object identifiers and the skeleton of a new database.
//
// An identifier is one key component held as an LString: text[0] = the
// number of number bytes (L - 1, L = total length 2..8), then a big-endian
// number whose first byte also tells its length (00-7F one byte, 80-BF two,
// C0-DF three, E0-EF four, F0-F7 five, F8-FB six, FC-FD seven), so that
// byte order is numeric order. The empty string counts as the identifier 0.
// A numbered group keeps its last identifier as the value of member 00.
//
// NextId (maxLength, id): REQUIRES id.capacity >= maxLength. Replaces id by
//   the next identifier; growing beyond maxLength bytes (the total length L)
//   is InternalError.
// NewId (fp, maxLength, id): the next identifier of fp's group, the counter
//   (member 00) updated. A counter stored as a bare number is read as the
//   identifier of that number.
// DbCreateNew (n, name): DbCreate, then the groups and entries of a new
//   database (signature; 01 empty; 02 database information; 03 fields with
//   an empty list 05; 04 layouts with counter and one empty layout; 05
//   records, empty; 06 with an empty group 05). False, with LastFileError
//   set, when DbCreate fails.
#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

#include "base/lstring.h"

inline constexpr std::size_t kMaxIdLength = 8;

void NextId(std::size_t maxLength, LString& id, std::source_location where = std::source_location::current());
void NewId(int fp, std::size_t maxLength, LString& id, std::source_location where = std::source_location::current());
bool DbCreateNew(int n, std::string_view name, std::source_location where = std::source_location::current());
