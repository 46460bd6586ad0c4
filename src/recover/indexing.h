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
// CollectFieldIndexes (fp, spill, progress): the same REQUIRES, reads,
//   reports and progress as IndexRecords, but changes nothing in the file:
//   it walks the field list and then every record in id order once (by
//   copies of the leaves of [05] that workers decode, or with one cursor
//   over its leaf entries), and gathers what IndexRecords would put under
//   [01], in bounded memory
//   (index_sort.h; the spill file in spill.directory, spill.full called when
//   it cannot be written). A field of a record has an index group exactly
//   when it is a member of the field list, as IndexRecords makes them.
//   Returns the fields, the triples and the record count.
// EmitFieldIndexes (indexes, sink): gives the members of [01] (not [01]'s
//   own opener and closer) to the sink in key order, exactly the entries
//   IndexRecords leaves under [01]: for each field of the field list an
//   opener, for each of its keys an opener, an entry without value per
//   record (one for a record that yields the key twice), a closer; the
//   field's closer. Once only: it reads the triples up.
// Never draws or reads a key; storage errors take their ordinary course.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recover/index_sort.h"
#include "storage/entry_sink.h"

inline constexpr std::uint8_t kRecordCountMark = 0;

struct IndexProgress {
  void (*report)(void* context, std::uint32_t count) = nullptr;
  void* context = nullptr;
};

std::uint32_t IndexRecords(int fp, const IndexProgress& progress = {});
void IndexRecord(int fp, std::string_view recordKey);

struct FieldIndexes {
  std::vector<std::string> fields;  // key bytes of the field list's members, in key order
  IndexTriples triples;             // field: the place in `fields`
  std::uint32_t recordCount = 0;
};

// How CollectFieldIndexes divides its work; tests set it. With `threads`
// above 1 (0: the processors, at most 6; set: at most 8), the calling
// thread follows the leaf chain of the record list and copies its leaves
// into segments of about `segmentBytes` (0: chosen from the memory limit),
// cut at leaf boundaries (a segment also holds copies of the leaves its
// last record goes on in, at most a few segments' worth); that many
// workers decode whole segments, make their keys and sort them, each in
// its share of three quarters of the memory limit (the segments in hand
// take the last quarter), and at the end merge their runs into one per
// worker. A list that fits in one segment, one thread, and whatever the
// workers cannot take as it stands (a field missing from the field list
// or without a type, a key the sort refuses, a leaf or entry that does not
// read as the cursor would read it, a record longer than that) go to one
// cursor walk on the calling thread, from the beginning of the segment on.
// The result is the same for every setting. Reports, progress and
// spill.full happen on the calling thread only; no worker outlives the
// call.
struct IndexingState {
  unsigned threads = 0;
  std::size_t segmentBytes = 0;
};
IndexingState& IndexingSettings();
void ResetIndexingSettings();

FieldIndexes CollectFieldIndexes(int fp, const IndexSpill& spill, const IndexProgress& progress = {});
void EmitFieldIndexes(FieldIndexes& indexes, const EntrySink& sink);

// The memory limit for the gathering of the field indexes of a Recover
// whose damaged file has `inputBytes` bytes (index_sort.h's memoryLimit):
// an eighth of it, within 1 to 8 MiB. The gathering and the giving out stay
// within about that much memory beside the block cache.
std::size_t FieldIndexMemoryLimit(std::uint64_t inputBytes);

// The value of [02]/[04] for a count.
std::string RecordCountValue(std::uint32_t count);
