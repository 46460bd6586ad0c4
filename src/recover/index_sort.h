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
// Triples are packed in one buffer and sorted on fixed-size references to
// it. Once the buffer and the references reach `spill.memoryLimit` bytes,
// they are sorted and written to a spill file as one run; the runs and the
// last part in memory are merged when read back. The spill file is made in
// `spill.directory` without a name (O_TMPFILE, or created and unlinked at
// once) and closed when the IndexTriples goes away. A spill file that cannot
// be made, written or read back calls `spill.full(spill.context, errno)`,
// which must not return (an InternalError follows when it does).
// Host file calls go through the host file table (platform/host_files.h).
#pragma once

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
};

// A reference to a triple in the buffer: what the sort moves.
struct TripleRef {
  std::uint64_t prefix = 0;  // the first 8 key bytes, big-endian, zero-padded
  std::uint32_t field = 0;
  std::uint32_t where = 0;   // buffer offset << 6 | key length
};

struct SpillRun {
  std::uint64_t offset = 0;  // in the spill file
  std::uint64_t size = 0;
};

// One source of the merge: a spilled run read through a buffer, or the part
// still in memory.
struct MergeSource {
  bool inMemory = false;
  std::vector<std::uint8_t> buffer;  // a spilled run's bytes read so far
  std::size_t position = 0;          // of the current entry in buffer
  std::size_t end = 0;               // bytes of buffer in use
  std::uint64_t fileOffset = 0;      // next byte of the run to read
  std::uint64_t fileEnd = 0;
  std::size_t next = 0;              // in memory: index of the next ref
  IndexTriple current;
};

struct IndexTriples {
  IndexSpill spill;
  std::vector<std::uint8_t> data;  // packed: key length, key, record length, record
  std::vector<TripleRef> refs;
  std::size_t dataLimit = 0;       // bytes of data and refs allowed
  std::size_t refLimit = 0;
  FileHandle file;                 // the spill file, once a run is spilled
  std::uint64_t spilled = 0;       // bytes written to it
  std::vector<SpillRun> runs;
  std::uint64_t added = 0;         // triples added in all
  bool finished = false;
  std::vector<MergeSource> sources;
  std::vector<std::uint32_t> heap;  // of source numbers, smallest on top
  std::int64_t given = -1;          // the source of the triple given out last
};

IndexTriples MakeIndexTriples(const IndexSpill& spill);
// REQUIRES: not finished; 1 <= key.size() <= 63, record.size() <= 63.
void AddTriple(IndexTriples& t, std::uint32_t field, std::string_view key, std::string_view record);
// Ends the adding and makes the triples ready to be read from the first.
void FinishTriples(IndexTriples& t);
// The next triple in order; false when none is left. REQUIRES: finished.
bool NextTriple(IndexTriples& t, IndexTriple& out);
