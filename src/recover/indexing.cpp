#include "recover/indexing.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/lstring.h"
#include "recover/field_keys.h"
#include "base/errors.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"
#include "storage/pointer_ops.h"

namespace {

// Field and record ids are at most 8 bytes, so their keys fit in 10; a
// longer key is still read whole, so that it never becomes a broken path.
constexpr std::size_t kKeyMax = 64;
constexpr std::size_t kValueMax = 255;

constexpr std::string_view kIndexGroup{"\x01\x01\x00", 3};
constexpr std::string_view kFieldListGroup{"\x01\x03\x01\x05\x00", 5};
constexpr std::string_view kRecordsKey{"\x01\x05", 2};
constexpr std::string_view kRecordsGroup{"\x01\x05\x00", 3};
constexpr std::string_view kFieldTypeKey{"\x01\x02", 2};
constexpr std::string_view kRecordCountPath{"\x01\x02\x01\x04", 4};

std::string WithGroupMark(std::string_view key) {
  std::string p(key);
  p.push_back('\0');
  return p;
}

// The values of a repeated-value group, read one after another as one
// stream with nothing between them; empty values contribute nothing.
std::string RepeatedStream(int record) {
  constexpr std::size_t kRepeatKeyMax = 5;
  int values = OpenInner(record);
  LString key = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  std::string stream;
  while (HbamNext(values, key, kRepeatKeyMax, value, kValueMax)) stream.append(value.view());
  CloseFilePointer(values);
  return stream;
}

// What one indexing run keeps open: the field list, the index group, and
// for the fields met so far their type and (for the first few) a file
// pointer on their index group, so that a record costs one search per key
// rather than four per field.
struct FieldInfo {
  std::uint8_t type = 0;
  int index = 0;  // file pointer on [01]/f, 0 when not kept open
};

constexpr std::size_t kKeptFieldIndexes = 32;  // pool numbers held at most

struct IndexRun {
  int fp = 0;
  int fields = 0;
  int index = 0;
  std::map<std::string, FieldInfo, std::less<>> known;
  std::size_t kept = 0;
};

void BeginRun(IndexRun& run, int fp) {
  run.fp = fp;
  run.fields = OpenGroup(fp, kFieldListGroup);
  run.index = OpenGroup(fp, kIndexGroup);
}

void EndRun(IndexRun& run) {
  for (auto& [key, info] : run.known)
    if (info.index != 0) CloseFilePointer(info.index);
  run.known.clear();
  CloseFilePointer(run.index);
  CloseFilePointer(run.fields);
}

// The field's index group opened as a new pool pointer, when it exists.
bool OpenFieldIndex(int index, std::string_view fieldKey, int& fieldIndex) {
  LString probe = MakeLString(kValueMax);
  const bool ok = HbamGet(index, fieldKey, kValueMax, probe) && probe.empty() &&
                  CurrentEntryState(index) == kEntryGroupOpen;
  CheckFileResult(ok);
  if (ok) fieldIndex = OpenInner(index);
  return ok;
}

// The type of a field; false when it has none. Reports nothing.
bool ReadFieldType(int fields, std::string_view fieldKey, std::uint8_t& type) {
  std::string path(fieldKey);
  path.append(kFieldTypeKey);
  LString value = MakeLString(kValueMax);
  const bool ok = HbamGet(fields, path, kValueMax, value);
  // An entry without a value gives its kind: 1 for a plain entry, 2 for a group.
  if (ok) type = value.empty() ? static_cast<std::uint8_t>(CurrentEntryState(fields)) : value.at(1);
  return ok;
}

// The same, reporting a field without a type.
bool FieldType(int fields, std::string_view fieldKey, std::uint8_t& type) {
  const bool ok = ReadFieldType(fields, fieldKey, type);
  CheckFileResult(ok);
  return ok;
}

// The type and an open index pointer of a field; `owned` tells the caller
// to close the pointer after use. False (reported) when the field has no
// index group or no type.
bool UseField(IndexRun& run, std::string_view fieldKey, std::uint8_t& type, int& pointer, bool& owned) {
  auto it = run.known.find(fieldKey);
  if (it != run.known.end() && it->second.index != 0) {
    type = it->second.type;
    pointer = it->second.index;
    owned = false;
    return true;
  }
  if (!OpenFieldIndex(run.index, fieldKey, pointer)) return false;
  if (!FieldType(run.fields, fieldKey, type)) {
    CloseFilePointer(pointer);
    return false;
  }
  owned = run.kept >= kKeptFieldIndexes;
  if (!owned) {
    run.known[std::string(fieldKey)] = FieldInfo{type, pointer};
    ++run.kept;
  }
  return true;
}

void IndexOneRecord(IndexRun& run, std::string_view recordKey) {
  std::string recordPath(kRecordsKey);
  recordPath.append(recordKey);
  recordPath.push_back('\0');
  int record = OpenGroup(run.fp, recordPath);
  LString fieldKey = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  ValueScanner scanner;
  std::string path;
  while (HbamNext(record, fieldKey, kKeyMax, value, kValueMax)) {
    const bool repeated = value.empty() && CurrentEntryState(record) == kEntryGroupOpen;
    const std::string stream = repeated ? RepeatedStream(record) : std::string(value.view());
    std::uint8_t type = 0;
    int fieldIndex = 0;
    bool owned = false;
    if (!UseField(run, fieldKey.view(), type, fieldIndex, owned)) continue;
    BeginValue(scanner, type, stream);
    // Each key consumes a character of the value, so this ends.
    while (NextValueKey(scanner)) {
      const std::string_view key = KeyBytes(scanner);
      path.assign(1, static_cast<char>(key.size()));
      path.append(key);
      path.append(recordKey);
      HbamPut(fieldIndex, path, {});
    }
    if (owned) CloseFilePointer(fieldIndex);
  }
  CloseFilePointer(record);
}

// --- The collection in one pass ----------------------------------------------

// Two walks gather the same triples. The block walk, with workers: the
// calling thread follows the leaf chain of the record list through the
// block cache (which only it may use) and copies whole leaves into
// segments cut at leaf boundaries; the workers decode the leaves
// themselves (a leaf's entries are read from its first position on, as the
// cursor reads them) and add each segment's triples as runs of their own.
// What the block walk cannot take as it stands (a record that is not a
// group, a field it cannot find or type, a key AddTriple would refuse, an
// entry or a chain the cursor would call damaged, a record longer than a
// few segments, a list too small to divide) it hands back at the beginning
// of a segment, and the cursor walk goes on from there on the calling
// thread, with its reports.
// The cursor walk writes what it reads into segments gathered on the
// calling thread. Such a segment holds records one after another:
//   kRecordMark, id length (1 byte), id bytes; then for each value
//   kValueMark, field number (4 bytes), field type, value length (4 bytes),
//   value bytes (a group of repeated values joined into one stream).
// Segments are made and read in memory by this module only.
constexpr char kRecordMark = 'R';
constexpr char kValueMark = 'V';
constexpr std::size_t kMaxTripleBytes = 63;  // of a key or record id in a triple (index_sort.h)
constexpr std::size_t kInlineSegment = std::size_t{64} << 10;
constexpr std::size_t kLeastWorkerSegment = std::size_t{32} << 10;
// Measured on the bench sample (209,013 records): 6 workers beside the walk
// gather and give out fastest (the copying waits for them with 4; with 8,
// the giving out merges more runs for no faster gathering).
constexpr unsigned kMostThreads = 6;
// The memory limit in parts: the workers' parts hold all but one, the
// segments in hand the last.
constexpr std::size_t kPartShare = 4;
// More runs than this per worker are merged into one per worker before
// they are given out.
constexpr std::size_t kRunsPerWorker = 2;
constexpr std::uint8_t kRecordListKey = 0x05;  // the record list's key at the top of the stream
// A tail longer than this many segments hands its record to the cursor walk.
constexpr std::size_t kMostTailSegments = 8;

struct Segment {
  std::string bytes;
};

void AppendRecord(Segment& s, std::string_view id) {
  const char head[2] = {kRecordMark, static_cast<char>(id.size())};
  s.bytes.append(head, 2);
  s.bytes.append(id);
}

void PutNumber(char* p, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

std::uint32_t ReadNumber(const char* p) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
  return n;
}

// The header is put together first and appended in one piece: the walk
// writes a value for every field of every record.
void AppendValue(Segment& s, std::uint32_t field, std::uint8_t type, std::string_view stream) {
  char head[10];
  head[0] = kValueMark;
  PutNumber(head + 1, field);
  head[5] = static_cast<char>(type);
  PutNumber(head + 6, static_cast<std::uint32_t>(stream.size()));
  s.bytes.append(head, sizeof head);
  s.bytes.append(stream);
}

// Adds the triples of every record of the segment to `t`.
void GatherSegment(IndexTriples& t, std::string_view bytes, ValueScanner& scanner) {
  std::string_view id;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] == kRecordMark) {
      const std::size_t n = static_cast<std::uint8_t>(bytes[i + 1]);
      id = bytes.substr(i + 2, n);
      i += 2 + n;
      continue;
    }
    const std::uint32_t field = ReadNumber(bytes.data() + i + 1);
    const auto type = static_cast<std::uint8_t>(bytes[i + 5]);
    const std::uint32_t length = ReadNumber(bytes.data() + i + 6);
    const std::string_view stream = bytes.substr(i + 10, length);
    i += 10 + length;
    BeginValue(scanner, type, stream);
    // Each key consumes a character of the value, so this ends.
    while (NextValueKey(scanner)) AddTriple(t, field, KeyBytes(scanner), id);
  }
}

// The place of a field in the field list (`keys`, in key order); false when
// it is not there. `hint` is the field found last: records name fields in
// order.
bool FindField(const std::vector<std::string>& keys, std::uint32_t& hint, std::string_view key, std::uint32_t& n) {
  // Field ids are a few bytes: compared in a loop rather than by memcmp.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  };
  if (hint < keys.size() && same(keys[hint], key)) {
    n = hint;
    return true;
  }
  if (hint + 1 < keys.size() && same(keys[hint + 1], key)) {
    n = ++hint;
    return true;
  }
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == keys.end() || *it != key) return false;
  n = hint = static_cast<std::uint32_t>(it - keys.begin());
  return true;
}

// Where a cursor walk over the record list begins: a block, a position in
// it, the links followed since the walk began at the list's opener, and
// the groups open there (1: among the records; more: inside a record the
// walk passes over, as it was gathered before).
struct WalkStart {
  std::uint16_t block = 0;
  std::uint16_t position = 0;
  std::uint32_t hops = 0;
  std::size_t open = 1;
};

// Copies of consecutive leaves of the record list, for a worker. A segment
// is cut from the next at a leaf boundary; a record open there is gathered
// by the segment it begins in, which gets copies of the leaves it goes on
// in as its tail (the next segment begins with the same leaves and passes
// over the record's rest).
struct BlockSegment {
  std::vector<BlockData> blocks;    // its own leaves, then the tail
  std::size_t ownBlocks = 0;        // leaves of its own (the rest is the tail)
  std::uint16_t startPosition = 0;  // where the walk begins in blocks[0]
  std::size_t openAtStart = 1;      // groups open there (1: among the records)
  std::size_t openAfter = 1;        // groups open where the next segment begins
  std::size_t number = 0;           // in the order of the walk
  bool last = false;                // no leaf of the list was copied after it
  bool handBack = false;            // left to the cursor walk as it stands
};

enum class SegmentEnd : std::uint8_t {
  kPending,    // not decoded (yet)
  kInList,     // decoded; the list goes on in the next segment
  kListEnded,  // decoded up to the list's end byte
  kHandBack,   // left to the cursor walk, from the segment's beginning
  kFailed,     // the worker's spill failed, or it met an exception
};

// What became of a segment, kept by the calling thread in the order of the
// walk.
struct SegmentOutcome {
  WalkStart start;
  SegmentEnd end = SegmentEnd::kPending;
  std::uint32_t records = 0;
  std::uint64_t added = 0;  // triples
  std::vector<SpillRun> runs;
  int spillError = 0;
  std::exception_ptr failure;
};

// What a worker met that the calling thread must raise after the join.
struct WorkerSpillFailure {
  int error = 0;
};

// The field list as the workers read it: its keys, and per field whether
// it has a type and which.
struct FieldTable {
  const std::vector<std::string>* keys = nullptr;
  std::vector<std::uint8_t> types;
  std::vector<bool> typed;
};

// A worker's buffers, reused from segment to segment, and its own copy of
// the field list: the calling thread keeps writing next to the original,
// and every value would read it from a cache line the writes take away.
struct BlockDecoder {
  ValueScanner scanner;
  std::string stream;
  std::uint32_t hint = 0;
  std::vector<std::string> keys;
  FieldTable fields;
};

// The triples of one value of record `id`; false when the field cannot be
// found or has no type, or a key is one AddTriple would refuse (the segment
// is handed back, and the cursor walk reports or refuses it).
bool AddValueTriples(IndexTriples& part, const FieldTable& fields, BlockDecoder& d, std::string_view fieldId,
                     std::string_view stream, std::string_view id) {
  std::uint32_t n = 0;
  if (!FindField(*fields.keys, d.hint, fieldId, n) || !fields.typed[n]) return false;
  BeginValue(d.scanner, fields.types[n], stream);
  // Each key consumes a character of the value, so this ends.
  while (NextValueKey(d.scanner)) {
    const std::string_view key = KeyBytes(d.scanner);
    if (key.empty() || key.size() > kMaxTripleBytes || id.size() > kMaxTripleBytes) return false;
    AddTriple(part, n, key, id);
  }
  return true;
}

// Decodes the records of a segment into `part`, as the cursor walk reads
// them: each leaf from its first position on (the first from the segment's
// start), a record's opener at list level, its fields, a group of repeated
// values joined into one stream (groups inside it contribute nothing). It
// first passes over the rest of a record the segment before gathers, and
// goes into its tail only to end the record open where its own leaves end.
// Where the next segment begins, as many groups must be open as its leaf
// says, so that both agree where that record ends. The views into the
// copies stay valid while the segment is decoded, so a record or a value
// begun in one leaf goes on in the next.
SegmentEnd DecodeSegment(const BlockSegment& s, const FieldTable& fields, IndexTriples& part, BlockDecoder& dec,
                         std::uint32_t& records) {
  if (s.handBack) return SegmentEnd::kHandBack;
  std::size_t depth = s.openAtStart;  // 1 among the records, 2 in a record, 3 on in a group of repeated values
  bool passing = depth > 1;           // over the rest of a record begun before the segment
  std::string_view id;
  std::string_view fieldId;
  for (std::size_t i = 0;; ++i) {
    if (i == s.ownBlocks) {
      // The last segment must have met the list's end byte.
      if (s.last || passing || depth != s.openAfter) return SegmentEnd::kHandBack;
      if (depth == 1) return SegmentEnd::kInList;
    }
    // A tail that ends inside the record: the leaves said otherwise.
    if (i == s.blocks.size()) return SegmentEnd::kHandBack;
    const bool tail = i >= s.ownBlocks;
    const BlockData& d = s.blocks[i];
    const std::uint16_t last = BlockLast(d);
    std::uint16_t p = i == 0 ? s.startPosition : BlockFirst(d);
    while (p <= last) {
      const DecodedEntry e = DecodeEntry(d, p, last, BlockKind::kLeaf);
      if (e.fit != EntryFit::kWhole) return SegmentEnd::kHandBack;
      p = e.next;
      if (passing) {
        if (e.state == kEntryGroupEnd) passing = --depth > 1;
        else if (e.state == kEntryGroupOpen) ++depth;
        continue;
      }
      if (depth == 1) {
        if (e.state == kEntryGroupEnd) return SegmentEnd::kListEnded;
        if (e.state != kEntryGroupOpen) return SegmentEnd::kHandBack;
        ++records;
        id = EntryKey(d, e);
        depth = 2;
      } else if (depth == 2) {
        if (e.state == kEntryGroupEnd) {
          depth = 1;
          if (tail) return SegmentEnd::kInList;
        } else if (e.state == kEntryGroupOpen) {
          fieldId = EntryKey(d, e);
          dec.stream.clear();
          depth = 3;
        } else if (!AddValueTriples(part, fields, dec, EntryKey(d, e), EntryValue(d, e), id)) {
          return SegmentEnd::kHandBack;
        }
      } else if (e.state == kEntryGroupEnd) {
        if (--depth == 2 && !AddValueTriples(part, fields, dec, fieldId, dec.stream, id)) return SegmentEnd::kHandBack;
      } else if (e.state == kEntryGroupOpen) {
        ++depth;
      } else if (depth == 3) {
        dec.stream.append(EntryValue(d, e));
      }
    }
  }
}

// The workers of one collection. Each owns an IndexTriples of its share of
// the memory limit and decodes whole segments into it, spilling each
// segment's triples as runs of its own spill file; the calling thread
// takes the runs over in the order of the segments, so the merge gives
// exactly the order of one IndexTriples fed record by record.
struct GatherPool {
  std::mutex mutex;
  std::condition_variable_any work;  // the workers wait: a segment ready, or the end
  std::condition_variable walk;      // the calling thread waits: a free segment, or the stop
  const FieldTable* fields = nullptr;
  std::vector<std::unique_ptr<BlockSegment>> segments;  // the pool's own buffers
  std::deque<BlockSegment*> ready;                      // handed over, not yet taken
  std::vector<BlockSegment*> spare;                     // free for the walk
  std::vector<SegmentOutcome> outcomes;                 // per segment number
  std::vector<IndexTriples> parts;                      // per worker
  // The first segment whose outcome ends the walk (the list's end, a hand
  // back, a failure); segments after it are not decoded.
  std::size_t stopAt = SIZE_MAX;
  bool closing = false;
  // Last, so that the threads are stopped and joined before the rest goes.
  std::vector<std::jthread> threads;
};

void GatherWorker(std::stop_token stop, GatherPool& pool, std::size_t w) {
  IndexTriples& part = pool.parts[w];
  BlockDecoder decoder;
  decoder.keys = *pool.fields->keys;
  decoder.fields = FieldTable{&decoder.keys, pool.fields->types, pool.fields->typed};
  for (;;) {
    BlockSegment* segment = nullptr;
    {
      std::unique_lock lock(pool.mutex);
      pool.work.wait(lock, stop, [&pool] { return pool.closing || !pool.ready.empty(); });
      if (stop.stop_requested() || pool.ready.empty()) return;
      segment = pool.ready.front();
      pool.ready.pop_front();
      if (segment->number > pool.stopAt) {
        pool.spare.push_back(segment);
        continue;
      }
    }
    SegmentOutcome result;
    const std::size_t firstRun = part.runs.size();
    const std::uint64_t added = part.added;
    try {
      result.end = DecodeSegment(*segment, decoder.fields, part, decoder, result.records);
      if (result.end == SegmentEnd::kHandBack) {
        DiscardPart(part);
      } else {
        SpillPart(part);
        result.runs.assign(part.runs.begin() + static_cast<std::ptrdiff_t>(firstRun), part.runs.end());
        result.added = part.added - added;
      }
    } catch (const WorkerSpillFailure& f) {
      result.end = SegmentEnd::kFailed;
      result.spillError = f.error;
    } catch (...) {
      result.end = SegmentEnd::kFailed;
      result.failure = std::current_exception();
    }
    if (result.end == SegmentEnd::kFailed) DiscardPart(part);
    {
      std::lock_guard lock(pool.mutex);
      SegmentOutcome& o = pool.outcomes[segment->number];
      o.end = result.end;
      o.records = result.records;
      o.added = result.added;
      o.runs = std::move(result.runs);
      o.spillError = result.spillError;
      o.failure = result.failure;
      if (result.end != SegmentEnd::kInList) pool.stopAt = std::min(pool.stopAt, segment->number);
      pool.spare.push_back(segment);
    }
    pool.walk.notify_one();
  }
}

// What one collection keeps: the field list open, each field's type once
// read, and the buffers every record reuses.
struct CollectRun {
  int fp = 0;
  int fields = 0;
  FieldTable table;
  std::uint32_t hint = 0;           // the field found last: records name fields in order
  std::string stream;
  std::string recordPath;
  LString fieldKey = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  LString repeatKey = MakeLString(kKeyMax);
  LString repeatValue = MakeLString(kValueMax);
  ValueScanner scanner;
  std::function<void(std::uint32_t)> progress;
  IndexSpill spill;
  unsigned threads = 1;
  std::size_t segmentBytes = kInlineSegment;
  Segment current;  // of the cursor walk
  std::unique_ptr<GatherPool> pool;
  std::size_t reported = 0;  // segments of the block walk whose records progress has been told
  bool listEnded = false;    // ... the last of them up to the list's end
};

// The type of field n, read once it is found; false (reported) when the
// field has no index group (is not in the field list) or no type, each
// time it is met, as IndexRecords reports it.
bool CollectedFieldType(CollectRun& run, std::string_view fieldKey, std::uint32_t& n, std::uint8_t& type) {
  if (!FindField(*run.table.keys, run.hint, fieldKey.substr(1), n)) {
    CheckFileResult(false);
    return false;
  }
  if (!run.table.typed[n]) {
    if (!FieldType(run.fields, fieldKey, type)) return false;
    run.table.types[n] = type;
    run.table.typed[n] = true;
  }
  type = run.table.types[n];
  return true;
}

void CollectRecord(CollectRun& run, int record) {
  while (HbamNext(record, run.fieldKey, kKeyMax, run.value, kValueMax)) {
    const bool repeated = run.value.empty() && CurrentEntryState(record) == kEntryGroupOpen;
    std::string_view stream = run.value.view();
    if (repeated) {
      constexpr std::size_t kRepeatKeyMax = 5;
      int values = OpenInner(record);
      run.stream.clear();
      while (HbamNext(values, run.repeatKey, kRepeatKeyMax, run.repeatValue, kValueMax))
        run.stream.append(run.repeatValue.view());
      CloseFilePointer(values);
      stream = run.stream;
    }
    std::uint32_t field = 0;
    std::uint8_t type = 0;
    if (!CollectedFieldType(run, run.fieldKey.view(), field, type)) continue;
    AppendValue(run.current, field, type, stream);
  }
}

// The value of the entry the cursor read last (empty for an opener).
std::string_view CursorValue(EntryCursor& c) {
  if (c.valueLength == 0) return {};
  const BlockData& d = CursorBuffer(c).data;
  return {reinterpret_cast<const char*>(d.data()) + EntryOffset(c.valueStart), c.valueLength};
}

// The fields of the record whose opener the cursor read last, up to and
// with its end byte: each value (a group of repeated values joined into one
// stream) cut into keys.
void CollectRecordAt(CollectRun& run, EntryCursor& c) {
  for (;;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) return;
    std::uint32_t field = 0;
    std::uint8_t type = 0;
    // The key as a one-component path, as the field list is searched by it.
    const std::string_view fieldId = CursorKey(c);
    run.fieldKey.text.assign(1, static_cast<char>(fieldId.size()));
    run.fieldKey.text.append(fieldId);
    std::string_view stream;
    if (c.state == kEntryGroupOpen) {
      // Repeated values: the values of the group's own members; groups
      // inside it contribute nothing.
      run.stream.clear();
      for (int depth = 1; depth > 0;) {
        ReadEntry(c);
        if (c.state == kEntryGroupEnd) --depth;
        else if (c.state == kEntryGroupOpen) ++depth;
        else if (depth == 1) run.stream.append(CursorValue(c));
      }
      stream = run.stream;
    } else {
      stream = CursorValue(c);
    }
    if (!CollectedFieldType(run, run.fieldKey.view(), field, type)) continue;
    AppendValue(run.current, field, type, stream);
  }
}

// The cursor walk: every member of the record list from `start` on (a place
// among the records), in key order, gathered on the calling thread. A
// member that is not a group is opened by its path, which reports it as
// IndexRecords does, and gathered through that file pointer.
void WalkRecords(CollectRun& run, BlockFile& file, const WalkStart& start, FieldIndexes& out) {
  EntryCursor c;
  PlaceCursor(c, file, start.block, start.position);
  c.hops = start.hops;
  for (std::size_t open = start.open; open > 1;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) --open;
    else if (c.state == kEntryGroupOpen) ++open;
  }
  std::string recordId;
  for (;;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) break;
    ++out.recordCount;
    if (run.progress != nullptr) run.progress(out.recordCount);
    recordId.assign(CursorKey(c));
    AppendRecord(run.current, recordId);
    if (c.state == kEntryGroupOpen) {
      CollectRecordAt(run, c);
    } else {
      run.recordPath.assign(kRecordsKey);
      run.recordPath.push_back(static_cast<char>(recordId.size()));
      run.recordPath.append(recordId);
      run.recordPath.push_back('\0');
      const int record = OpenGroup(run.fp, run.recordPath);
      CollectRecord(run, record);
      CloseFilePointer(record);
    }
    if (run.current.bytes.size() >= run.segmentBytes) {
      GatherSegment(out.triples, run.current.bytes, run.scanner);
      run.current.bytes.clear();
    }
  }
  GatherSegment(out.triples, run.current.bytes, run.scanner);
  run.current.bytes.clear();
}

// The workers started, with the segment being written among the buffers
// they pass back.
void StartPool(CollectRun& run, std::unique_ptr<BlockSegment> own) {
  auto pool = std::make_unique<GatherPool>();
  pool->fields = &run.table;
  const unsigned k = run.threads;
  IndexSpill part = run.spill;
  part.memoryLimit = std::max<std::size_t>(run.spill.memoryLimit / kPartShare * (kPartShare - 1) / k, 1);
  // A worker may not report: its spill failure is raised by the calling
  // thread after the join.
  part.full = [](void*, int error) { throw WorkerSpillFailure{error}; };
  part.context = nullptr;
  pool->segments.push_back(std::move(own));
  for (unsigned w = 0; w < k; ++w) {
    pool->parts.push_back(MakeIndexTriples(part));
    pool->segments.push_back(std::make_unique<BlockSegment>());
    pool->spare.push_back(pool->segments.back().get());
  }
  pool->threads.reserve(k);
  for (unsigned w = 0; w < k; ++w)
    pool->threads.emplace_back([p = pool.get(), w](std::stop_token stop) { GatherWorker(stop, *p, w); });
  run.pool = std::move(pool);
}

// The records of the segments decoded so far, in their order, told to
// progress (on the calling thread, outside the pool's lock).
void TellProgress(CollectRun& run, FieldIndexes& out) {
  std::uint32_t records = 0;
  {
    GatherPool& pool = *run.pool;
    std::lock_guard lock(pool.mutex);
    for (; !run.listEnded && run.reported < pool.outcomes.size(); ++run.reported) {
      const SegmentOutcome& o = pool.outcomes[run.reported];
      if (o.end != SegmentEnd::kInList && o.end != SegmentEnd::kListEnded) break;
      records += o.records;
      run.listEnded = o.end == SegmentEnd::kListEnded;
    }
  }
  for (std::uint32_t i = 0; i < records; ++i) {
    ++out.recordCount;
    if (run.progress != nullptr) run.progress(out.recordCount);
  }
}

// Hands a segment to the workers; false when the walk must stop (a
// segment's outcome ends it).
bool HandOver(CollectRun& run, BlockSegment* segment, const WalkStart& start) {
  GatherPool& pool = *run.pool;
  bool going = false;
  {
    std::lock_guard lock(pool.mutex);
    segment->number = pool.outcomes.size();
    pool.outcomes.emplace_back().start = start;
    pool.ready.push_back(segment);
    going = pool.stopAt == SIZE_MAX;
  }
  pool.work.notify_one();
  return going;
}

// A free segment to write from `start` on, once a worker gives one back;
// null when the walk must stop.
BlockSegment* TakeSpare(CollectRun& run, FieldIndexes& out, const WalkStart& start) {
  GatherPool& pool = *run.pool;
  BlockSegment* s = nullptr;
  {
    std::unique_lock lock(pool.mutex);
    pool.walk.wait(lock, [&pool] { return pool.stopAt != SIZE_MAX || !pool.spare.empty(); });
    if (pool.stopAt == SIZE_MAX) {
      s = pool.spare.back();
      pool.spare.pop_back();
    }
  }
  TellProgress(run, out);
  if (s != nullptr) {
    s->blocks.clear();
    s->ownBlocks = 0;
    s->startPosition = start.position;
    s->openAtStart = start.open;
    s->openAfter = 1;
    s->last = false;
    s->handBack = false;
  }
  return s;
}

// The runs, in their order, cut into one contiguous slice per worker and
// each slice merged into one run by its worker, all at once: the merge
// that gives the triples out then reads a few long runs rather than many
// short ones. Ties keep their order, as a slice holds runs that follow one
// another. A failure is raised here, the first in the order of the slices.
std::vector<SpillRun> MergeSlices(const CollectRun& run, GatherPool& pool, const std::vector<SpillRun>& all) {
  const std::size_t k = pool.parts.size();
  std::vector<SpillRun> merged(k);
  std::vector<int> spillErrors(k, 0);
  std::vector<std::exception_ptr> failures(k);
  {
    std::vector<std::jthread> mergers;
    mergers.reserve(k);
    for (std::size_t w = 0; w < k; ++w) {
      mergers.emplace_back([&, w] {
        const std::vector<SpillRun> slice(all.begin() + static_cast<std::ptrdiff_t>(w * all.size() / k),
                                          all.begin() + static_cast<std::ptrdiff_t>((w + 1) * all.size() / k));
        try {
          merged[w] = MergeRuns(pool.parts[w], slice, std::max<std::size_t>(run.spill.memoryLimit / k, 1));
        } catch (const WorkerSpillFailure& f) {
          spillErrors[w] = f.error;
        } catch (...) {
          failures[w] = std::current_exception();
        }
      });
    }
  }  // joined
  for (std::size_t w = 0; w < k; ++w) {
    if (failures[w] != nullptr) std::rethrow_exception(failures[w]);
    if (spillErrors[w] != 0) ReportSpillFailure(run.spill, spillErrors[w]);
  }
  return merged;
}

// The end of the block walk: the workers joined, the outcomes taken in the
// order of the segments up to the list's end; a failure is raised, the
// first in that order. Returns true when the whole list was gathered; false
// with `resume` the beginning of the segment handed back.
bool EndBlockWalk(CollectRun& run, FieldIndexes& out, WalkStart& resume) {
  GatherPool& pool = *run.pool;
  {
    std::lock_guard lock(pool.mutex);
    pool.closing = true;
  }
  pool.work.notify_all();
  // Joined without a stop request: a worker leaves once nothing is left
  // to take (a jthread going away would ask it to stop at once).
  for (std::jthread& t : pool.threads) t.join();
  TellProgress(run, out);
  std::vector<SpillRun> all;
  std::uint64_t added = 0;
  for (std::size_t s = 0; s < run.reported; ++s) {
    const SegmentOutcome& o = pool.outcomes[s];
    all.insert(all.end(), o.runs.begin(), o.runs.end());
    added += o.added;
  }
  const bool whole = run.listEnded;
  if (!whole) {
    // The outcome that stopped the progress: every segment before it was
    // decoded, so it is there.
    const SegmentOutcome& o = pool.outcomes.at(run.reported);
    if (o.failure != nullptr) std::rethrow_exception(o.failure);
    if (o.end == SegmentEnd::kFailed) ReportSpillFailure(run.spill, o.spillError);
    resume = o.start;
  }
  // The parts' room is not needed any more: given back before the merge
  // takes its buffers.
  for (IndexTriples& part : pool.parts) ReleasePart(part);
  if (all.size() > kRunsPerWorker * pool.parts.size()) all = MergeSlices(run, pool, all);
  TakeRuns(out.triples, pool.parts[0], all, false);
  for (IndexTriples& part : pool.parts) {
    part.added = 0;  // counted by the outcomes taken
    TakeRuns(out.triples, part, {}, true);
  }
  out.triples.added += added;
  run.pool.reset();
  return whole;
}

// A leaf the block walk may copy: the cursor would read it as a leaf.
bool SoundLeaf(const BlockData& d) {
  return BlockLevel(d) == 0 && BlockLast(d) <= kEntrySpace && BlockFirst(d) != 0;
}

// The groups open at a leaf's first own entry, by its context prefix, when
// the outermost is the record list (0 when it is not, or the prefix does
// not read as openers), and the key of the record open there.
struct LeafContext {
  std::size_t depth = 0;
  std::array<char, kMaxTripleBytes> record{};
  std::size_t recordLength = 0;
  std::string_view Record() const { return {record.data(), recordLength}; }
};

// Only where segments are cut, how long a tail is and where the copying
// ends depend on it: the workers check that each segment begins with as
// many groups open as the one before ends with.
LeafContext ContextOf(const BlockData& d) {
  LeafContext c;
  const std::size_t first = std::min<std::size_t>(BlockFirst(d), kEntrySpace + 1u);
  for (std::size_t p = 1; p < first;) {
    const std::uint8_t b = EntryByte(d, static_cast<std::uint16_t>(p));
    const std::size_t n = b & kLengthMask;
    if ((b & kTypeMask) != kTypeGroup || n == 0 || p + n >= first ||
        (c.depth == 0 && (n != 1 || EntryByte(d, static_cast<std::uint16_t>(p + 1)) != kRecordListKey)))
      return LeafContext{};
    if (c.depth == 1) {
      std::memcpy(c.record.data(), d.data() + EntryOffset(static_cast<std::uint16_t>(p + 1)), n);
      c.recordLength = n;
    }
    ++c.depth;
    p += 1 + n;
  }
  return c;
}

// The block walk over the list whose opener `records` has just read.
// Returns true when it gathered the whole list; false with `resume` where
// the cursor walk must go on (the list's beginning when no segment was
// handed over).
bool WalkByBlocks(CollectRun& run, int records, FieldIndexes& out, WalkStart& resume) {
  // Just opened, the list's current place is in the leaf stream, before
  // its first member.
  const FilePointer& list = Slot(records);
  BlockFile& file = FileOf(records);
  const std::uint32_t count = BlockCount(file);
  resume = WalkStart{list.currentBlock, list.currentPosition, 0};
  const BlockData* d = &CacheGetBlock(file, resume.block).data;
  if (!SoundLeaf(*d)) return false;
  auto own = std::make_unique<BlockSegment>();
  own->startPosition = resume.position;
  BlockSegment* current = own.get();
  WalkStart start = resume;  // of the segment being written
  // The segment before, while its tail is copied: the leaves its last
  // record goes on in.
  BlockSegment* pending = nullptr;
  WalkStart pendingStart;
  LeafContext pendingAt;
  const std::size_t mostTail = std::max<std::size_t>(kMostTailSegments * run.segmentBytes / kBlockSize, 1);
  bool going = true;
  std::uint32_t hops = 0;
  while (going) {
    current->blocks.push_back(*d);
    if (pending != nullptr) pending->blocks.push_back(*d);
    const std::uint16_t next = BlockNext(*d);
    // The checks of the cursor's step to the next leaf; where one fails,
    // or the next leaf is not one of the list's, the copying ends.
    if (next == 0 || next > count || ++hops > count) break;
    d = &CacheGetBlock(file, next).data;
    if (!SoundLeaf(*d)) break;
    const LeafContext at = ContextOf(*d);
    if (at.depth == 0) break;
    if (pending != nullptr && (at.depth < 2 || at.Record() != pendingAt.Record())) {
      going = HandOver(run, pending, pendingStart);
      pending = nullptr;
    } else if (pending != nullptr && pending->blocks.size() - pending->ownBlocks > mostTail) {
      // A record longer than the copies may hold: the cursor walk gathers it.
      pending->handBack = true;
      HandOver(run, pending, pendingStart);
      pending = nullptr;
      going = false;
    }
    if (going && pending == nullptr && current->blocks.size() * kBlockSize >= run.segmentBytes) {
      const WalkStart here{next, BlockFirst(*d), hops, at.depth};
      if (run.pool == nullptr) StartPool(run, std::move(own));
      current->ownBlocks = current->blocks.size();
      current->openAfter = at.depth;
      if (at.depth >= 2) {
        pending = current;
        pendingStart = start;
        pendingAt = at;
      } else {
        going = HandOver(run, current, start);
      }
      current = going ? TakeSpare(run, out, here) : nullptr;
      going = current != nullptr;
      start = here;
    }
  }
  // A list that fits in one segment: the cursor walk gathers it alone.
  if (run.pool == nullptr) return false;
  if (going) {
    // The end of the copying: the segment before with the tail it has,
    // then the last.
    if (pending != nullptr) HandOver(run, pending, pendingStart);
    current->ownBlocks = current->blocks.size();
    current->last = true;
    HandOver(run, current, start);
  }
  return EndBlockWalk(run, out, resume);
}

IndexingState& State() {
  static IndexingState state;
  return state;
}

unsigned GatherThreads() {
  // Set by hand (tests, the bench): up to 8.
  if (State().threads != 0) return std::min(State().threads, 8u);
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
}

std::size_t SegmentBytes(unsigned threads, std::size_t memoryLimit) {
  if (State().segmentBytes != 0) return State().segmentBytes;
  if (threads <= 1) return kInlineSegment;
  // The walk and the workers hold threads + 1 segments, together a share
  // of the memory limit.
  return std::max(memoryLimit / kPartShare / (threads + 1), kLeastWorkerSegment);
}

}  // namespace

IndexingState& IndexingSettings() { return State(); }
void ResetIndexingSettings() { State() = IndexingState{}; }

FieldIndexes CollectFieldIndexes(int fp, const IndexSpill& spill, const IndexProgress& progress) {
  auto report = [&progress](std::uint32_t count) {
    if (progress.report != nullptr) progress.report(progress.context, count);
  };
  report(0);
  FieldIndexes out{{}, MakeIndexTriples(spill), 0};
  CollectRun run;
  run.fp = fp;
  run.progress = report;
  run.spill = spill;
  run.threads = GatherThreads();
  run.segmentBytes = SegmentBytes(run.threads, spill.memoryLimit);
  run.fields = OpenGroup(fp, kFieldListGroup);
  LString key = MakeLString(kKeyMax);
  while (HbamNextKey(run.fields, kKeyMax, key)) out.fields.emplace_back(key.view().substr(1));
  run.table.keys = &out.fields;
  run.table.types.assign(out.fields.size(), 0);
  run.table.typed.assign(out.fields.size(), false);

  const int records = OpenGroup(fp, kRecordsGroup);
  WalkStart resume;
  bool whole = false;
  if (run.threads > 1) {
    // The workers read the types the fields have; a field without one is
    // left to the cursor walk, which reports it where it is met.
    for (std::size_t n = 0; n < out.fields.size(); ++n) {
      std::string fieldKey(1, static_cast<char>(out.fields[n].size()));
      fieldKey.append(out.fields[n]);
      run.table.typed[n] = ReadFieldType(run.fields, fieldKey, run.table.types[n]);
    }
    whole = WalkByBlocks(run, records, out, resume);
  } else {
    const FilePointer& list = Slot(records);
    resume = WalkStart{list.currentBlock, list.currentPosition, 0};
  }
  if (!whole) {
    run.segmentBytes = kInlineSegment;
    WalkRecords(run, FileOf(records), resume, out);
  }
  CloseFilePointer(records);
  CloseFilePointer(run.fields);
  FinishTriples(out.triples);
  return out;
}

void EmitFieldIndexes(FieldIndexes& indexes, const EntrySink& sink) {
  IndexTriples& triples = indexes.triples;
  FinishTriples(triples);
  IndexTriple t;
  bool more = NextTriple(triples, t);
  for (std::uint32_t f = 0; f < indexes.fields.size(); ++f) {
    SinkOpener(sink, indexes.fields[f]);
    while (more && t.field == f) {
      SinkOpener(sink, t.key);
      do {
        // A record that yields the key twice has one entry, as a second put
        // of the same path leaves one.
        if (!t.repeat) SinkPlain(sink, t.record, {});
        more = NextTriple(triples, t);
      } while (more && !t.newKey);
      SinkCloser(sink);
    }
    SinkCloser(sink);
  }
}

std::size_t FieldIndexMemoryLimit(std::uint64_t inputBytes) {
  // An eighth of the input: 4 MiB for the largest database (65,535 blocks),
  // whose 1.9 million keys then spill in some ten runs. Spilling costs
  // little; the memory is what the rest of Recover needs beside it.
  constexpr std::uint64_t kLeast = std::uint64_t{1} << 20;
  constexpr std::uint64_t kMost = std::uint64_t{8} << 20;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(inputBytes / 8, kLeast, kMost));
}

std::string RecordCountValue(std::uint32_t count) {
  std::string v(1, static_cast<char>(kRecordCountMark));
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  return v;
}

void IndexRecord(int fp, std::string_view recordKey) {
  IndexRun run;
  BeginRun(run, fp);
  IndexOneRecord(run, recordKey);
  EndRun(run);
}

std::uint32_t IndexRecords(int fp, const IndexProgress& progress) {
  auto report = [&progress](std::uint32_t count) {
    if (progress.report != nullptr) progress.report(progress.context, count);
  };
  report(0);
  int fields = OpenGroup(fp, kFieldListGroup);
  int index = CreateGroupAndOpen(fp, kIndexGroup);
  LString key = MakeLString(kKeyMax);
  while (HbamNextKey(fields, kKeyMax, key)) HbamPutKey(index, WithGroupMark(key.view()));
  CloseFilePointer(index);
  CloseFilePointer(fields);

  std::uint32_t count = 0;
  IndexRun run;
  BeginRun(run, fp);
  int records = OpenGroup(fp, kRecordsGroup);
  while (HbamNextKey(records, kKeyMax, key)) {
    ++count;
    report(count);
    IndexOneRecord(run, key.view());
  }
  CloseFilePointer(records);
  EndRun(run);
  HbamPut(fp, kRecordCountPath, RecordCountValue(count));
  return count;
}
