// INDEXING: rebuilds the field indexes and the record count of a database.
//
// [01] is the index group, [01]/f the group of field f, [01]/f/k the group of
// key k (from the value scanner, fieldkeys.h), holding one empty entry per
// record r whose field f yields k. [02]/[04] is the record count: 5 bytes,
// byte 1 the fixed value kRecordCountMark, bytes 2..5 the count as a 32-bit
// little-endian number. The database product reads both, so the layout is
// fixed.
//
// IndexRecords (fp): REQUIRES fp owns an open database whose field list
//   [03]/[05] and record list [05] are groups, and whose records only name
//   fields of the list, each with a type [02] (what the repair phases make
//   sure of). Replaces [01] by an empty group with one group per field, then
//   indexes every record in id order and writes [02]/[04], telling
//   `progress` 0 as it begins and n before it indexes the n-th record.
//   Returns the number of records. Used by Recover and
//   by qbxtool sample. For the run it keeps the field list, the index group
//   and the index groups of up to 32 fields open (pool file pointers, all
//   given back before it returns).
// IndexRecord (fp, recordKey): the index entries of one record (recordKey as
//   HbamNextKey returns it). A field without an index group or without a
//   type is reported as "Error in file" and, if the user goes on, left out.
// Never draws or reads a key; storage errors take their ordinary course.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::uint8_t kRecordCountMark = 0;

struct IndexProgress {
  void (*report)(void* context, std::uint32_t count) = nullptr;
  void* context = nullptr;
};

std::uint32_t IndexRecords(int fp, const IndexProgress& progress = {});
void IndexRecord(int fp, std::string_view recordKey);

// The value of [02]/[04] for a count.
std::string RecordCountValue(std::uint32_t count);
