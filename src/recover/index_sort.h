// INDEX SORT: (field, key, record) triples gathered in bounded memory and
// given back in the order of the field indexes.
//
// A triple says that record `record` (its id bytes) yields key `key` (1 to
// 63 bytes) in field number `field` (the field's place in the field list).
// The order given back is: field number, then key bytes (unsigned, a prefix
// first, as members of a group are ordered), then the order in which the
// triples were added; the adder gives the records in ascending key order,
// so the records of one key come back in key order too. A triple added
// twice comes back twice, next to each other.
//
// In memory each distinct (field, key) is kept once, with a number, and
// each record id once; a triple is the number of its key, the triples of a
// record next to each other. Sorting sorts the distinct keys and then
// places the records of every key by counting, in the order of adding.
// Once the part in memory would need more than `spill.memoryLimit` bytes
// (its sort included), it is sorted and written to a spill file as one
// run; the runs and the last part in memory are merged when read back. The
// spill file is made in `spill.directory` without a name (O_TMPFILE, or
// created and unlinked at once) and closed when the IndexTriples goes away.
// A spill file that cannot be made, written or read back calls
// `spill.full(spill.context, errno)`, which must not return (an
// InternalError follows when it does).
// Host file calls go through the host file table (platform/host_files.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_files.h"

inline constexpr std::size_t kIndexMemoryLimit = std::size_t{4} << 20;

struct IndexSpill {
  std::string directory = ".";  // where the spill file is made
  std::size_t memoryLimit = kIndexMemoryLimit;  // triples held in memory, in bytes
  void (*full)(void* context, int error) = nullptr;  // must not return
  void* context = nullptr;
};

struct IndexTriple {
  std::uint32_t field = 0;
  std::string_view key;     // valid until the next NextTriple
  std::string_view record;  // valid until the next NextTriple
  bool newKey = true;       // field or key differ from the triple given before (true for the first)
  bool repeat = false;      // not newKey, and the record is the one given before
};

struct SpillRun {
  int fd = -1;               // the spill file holding it
  std::uint64_t offset = 0;  // in that file
  std::uint64_t size = 0;
};

// One source of the merge: a spilled run read through a buffer, or the part
// still in memory.
struct MergeSource {
  bool inMemory = false;
  std::vector<std::uint8_t> buffer;  // a spilled run's bytes read so far
  std::size_t position = 0;          // of the current entry in buffer
  std::size_t end = 0;               // bytes of buffer in use
  int fd = -1;                       // a spilled run: its file
  std::uint64_t fileOffset = 0;      // next byte of the run to read
  std::uint64_t fileEnd = 0;
  std::size_t next = 0;              // in memory: place in sortedRecords
  std::size_t rank = 0;              // in memory: place in order of its key
  IndexTriple current;
  std::uint64_t prefix = 0;          // the current key's first 8 bytes, big-endian, zero-padded
  bool newGroup = true;              // the current key differs from the source's one before
  std::uint32_t groupLeft = 0;       // a spilled run: records of the current key not yet passed
  std::array<std::array<char, 64>, 2> keys{};  // a spilled run: the current key's bytes, and the one before
  unsigned keyHalf = 0;              // which of keys holds the current key
};

// A distinct (field, key) of the part in memory.
struct KeyEntry {
  std::array<char, 8> head{};  // the first 8 key bytes, zero-padded
  std::uint32_t field = 0;
  std::uint32_t where = 0;     // key length | (for keys over 8 bytes) offset in keyTails << 6
};

// A distinct key as the sort moves it.
struct KeySortEntry {
  std::uint64_t prefix = 0;  // the first 8 key bytes, big-endian, zero-padded
  std::uint32_t field = 0;
  std::uint32_t key = 0;     // its number
};

struct IndexTriples {
  IndexSpill spill;
  std::size_t memoryLimit = 0;
  // The part in memory. Keys are numbered in the order they are first met.
  std::vector<KeyEntry> keys;              // per key number
  std::vector<char> keyTails;              // the whole keys longer than 8 bytes
  std::vector<std::uint32_t> slots;        // hash table of key number + 1; 0 = free
  std::vector<std::uint8_t> recordBytes;   // per record: length, bytes
  std::vector<std::uint32_t> recordOffset;  // per record number: its place in recordBytes
  std::vector<std::uint32_t> recordFirst;  // per record number: its first triple
  std::vector<std::uint32_t> tripleKey;    // per triple, in the order of adding
  // The part in memory once sorted.
  std::vector<std::uint32_t> order;          // key numbers in key order
  std::vector<std::uint32_t> keyFirst;       // per place in order, and one more: first of sortedRecords
  std::vector<std::uint32_t> sortedRecords;  // record numbers, key by key
  std::vector<KeySortEntry> sortScratch;     // the sort's room, kept from run to run
  std::vector<KeySortEntry> sortSpare;
  std::vector<std::uint32_t> placeScratch;
  FileHandle file;                 // the spill file, once a run is spilled
  std::vector<FileHandle> takenFiles;  // spill files of other IndexTriples whose runs were taken
  std::uint64_t spilled = 0;       // bytes written to it
  std::vector<SpillRun> runs;
  std::uint64_t added = 0;         // triples added in all
  bool finished = false;
  std::vector<MergeSource> sources;
  std::vector<std::uint32_t> heap;  // of source numbers, smallest on top
  std::int64_t given = -1;          // the source of the triple given out last
  // What the triple given out last was, kept while its source moves on.
  bool anyGiven = false;
  std::uint32_t lastField = 0;
  std::string_view lastKeyView;  // valid while its source has moved on by one triple at most
  std::array<char, 64> lastRecord{};
  std::size_t lastRecordLength = 0;
};

IndexTriples MakeIndexTriples(const IndexSpill& spill);
// REQUIRES: not finished; 1 <= key.size() <= 63, record.size() <= 63.
void AddTriple(IndexTriples& t, std::uint32_t field, std::string_view key, std::string_view record);
// Ends the adding and makes the triples ready to be read from the first.
void FinishTriples(IndexTriples& t);
// The next triple in order; false when none is left. REQUIRES: finished.
bool NextTriple(IndexTriples& t, IndexTriple& out);

// For gathering in several parts at once: SpillPart writes the part in
// memory (when it holds a triple) as a run, so that everything added so
// far lies in t.runs. TakeRuns, REQUIRES `into` holds nothing in memory
// and is not finished: appends `runs` (spilled by `from`, in the order of
// their adding) to into's runs; with `takeFile` (once per `from`, with or
// after its last runs) it also takes from's triple count and spill file,
// so that the runs stay readable after `from` goes away. Runs taken are
// merged in the order they were taken, ties by that order.
void SpillPart(IndexTriples& t);
// Gives back the room the part in memory keeps from run to run. REQUIRES
// nothing in memory (after SpillPart); triples may be added again.
void ReleasePart(IndexTriples& t);
// Drops the part in memory, as if its triples had not been added (runs
// spilled before stay). REQUIRES not finished.
void DiscardPart(IndexTriples& t);
void TakeRuns(IndexTriples& into, IndexTriples& from, const std::vector<SpillRun>& runs, bool takeFile);
// MergeRuns: the runs (of any IndexTriples' spill files, open until it
// returns), merged in the order given (ties by that order), written to
// into's spill file as one run, which it returns; the merge reads with
// about `memoryLimit` bytes of buffers. A run's triple added twice stays
// twice. REQUIRES into is not finished.
SpillRun MergeRuns(IndexTriples& into, const std::vector<SpillRun>& runs, std::size_t memoryLimit);
// Calls spill.full with the error; an InternalError follows when it returns.
[[noreturn]] void ReportSpillFailure(const IndexSpill& spill, int error);
