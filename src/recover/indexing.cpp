#include "recover/indexing.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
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

bool FieldType(int fields, std::string_view fieldKey, std::uint8_t& type) {
  std::string path(fieldKey);
  path.append(kFieldTypeKey);
  LString value = MakeLString(kValueMax);
  const bool ok = HbamGet(fields, path, kValueMax, value);
  CheckFileResult(ok);
  // An entry without a value gives its kind: 1 for a plain entry, 2 for a group.
  if (ok) type = value.empty() ? static_cast<std::uint8_t>(CurrentEntryState(fields)) : value.at(1);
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

// The walk over the records (through the block cache, which only the
// calling thread may use) writes what it reads into segments; the keys are
// made and the triples added from the segments, on the calling thread or,
// for a larger input, by workers. A segment holds records one after another:
//   kRecordMark, id length (1 byte), id bytes; then for each value
//   kValueMark, field number (4 bytes), field type, value length (4 bytes),
//   value bytes (a group of repeated values joined into one stream).
// Segments are made and read in memory by this module only.
constexpr char kRecordMark = 'R';
constexpr char kValueMark = 'V';
constexpr std::size_t kMaxTripleBytes = 63;  // of a key or record id in a triple (index_sort.h)
constexpr std::size_t kInlineSegment = std::size_t{64} << 10;
constexpr std::size_t kLeastWorkerSegment = std::size_t{32} << 10;
// Measured on the bench sample (209,013 records): 4 workers beside the walk
// gather and give out fastest; with more, the walk (which every worker
// waits for) slows more than the workers gain.
constexpr unsigned kMostThreads = 4;
// The memory limit in parts: the workers' parts hold all but one, the
// segments in hand the last.
constexpr std::size_t kPartShare = 4;
// More runs than this per worker are merged into one per worker before
// they are given out.
constexpr std::size_t kRunsPerWorker = 2;

struct Segment {
  std::string bytes;
  std::size_t number = 0;  // in the order of the walk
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

// A triple AddTriple would refuse, kept by a worker for the calling thread.
struct RefusedTriple {
  bool found = false;
  std::uint32_t field = 0;
  std::string key;
  std::string record;
};

// Adds the triples of every record of the segment to `t`. With `refused`
// (a worker), a triple AddTriple would refuse is kept there instead, and
// the adding stops (false).
bool GatherSegment(IndexTriples& t, std::string_view bytes, ValueScanner& scanner, RefusedTriple* refused) {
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
    while (NextValueKey(scanner)) {
      const std::string_view key = KeyBytes(scanner);
      if (refused != nullptr && (key.empty() || key.size() > kMaxTripleBytes || id.size() > kMaxTripleBytes)) {
        *refused = RefusedTriple{true, field, std::string(key), std::string(id)};
        return false;
      }
      AddTriple(t, field, key, id);
    }
  }
  return true;
}

// What a worker met that the calling thread must raise after the join:
// the first in the order of the segments.
struct WorkerSpillFailure {
  int error = 0;
};

// The workers of one collection. Each owns an IndexTriples of its share of
// the memory limit and gathers whole segments into it, spilling each
// segment's triples as runs of its own spill file; the calling thread
// takes the runs over in the order of the segments, so the merge gives
// exactly the order of one IndexTriples fed record by record.
struct GatherPool {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::unique_ptr<Segment>> segments;  // the pool's own buffers
  std::deque<Segment*> ready;                      // handed over, not yet taken
  std::vector<Segment*> spare;                     // free for the walk
  std::vector<std::vector<SpillRun>> runs;         // per segment number
  std::vector<IndexTriples> parts;                 // per worker
  std::size_t numbered = 0;
  bool closing = false;
  bool failed = false;
  std::size_t failedSegment = 0;
  RefusedTriple refused;
  int spillError = 0;
  std::exception_ptr failure;
  // Last, so that the threads are stopped and joined before the rest goes.
  std::vector<std::jthread> threads;
};

void GatherWorker(std::stop_token stop, GatherPool& pool, std::size_t w) {
  IndexTriples& part = pool.parts[w];
  ValueScanner scanner;
  for (;;) {
    Segment* segment = nullptr;
    {
      std::unique_lock lock(pool.mutex);
      pool.changed.wait(lock, stop, [&pool] { return pool.failed || pool.closing || !pool.ready.empty(); });
      if (stop.stop_requested() || pool.failed || pool.ready.empty()) return;
      segment = pool.ready.front();
      pool.ready.pop_front();
    }
    std::vector<SpillRun> runs;
    RefusedTriple refused;
    int spillError = 0;
    std::exception_ptr failure;
    try {
      const std::size_t first = part.runs.size();
      if (GatherSegment(part, segment->bytes, scanner, &refused)) {
        SpillPart(part);
        runs.assign(part.runs.begin() + static_cast<std::ptrdiff_t>(first), part.runs.end());
      }
    } catch (const WorkerSpillFailure& f) {
      spillError = f.error;
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(pool.mutex);
      pool.runs[segment->number] = std::move(runs);
      const bool fails = refused.found || spillError != 0 || failure != nullptr;
      if (fails && (!pool.failed || segment->number < pool.failedSegment)) {
        pool.failed = true;
        pool.failedSegment = segment->number;
        pool.refused = std::move(refused);
        pool.spillError = spillError;
        pool.failure = failure;
      }
      pool.spare.push_back(segment);
    }
    pool.changed.notify_all();
  }
}

// What one collection keeps: the field list open, each field's type once
// read, and the buffers every record reuses.
struct CollectRun {
  int fp = 0;
  int fields = 0;
  const std::vector<std::string>* fieldKeys = nullptr;
  std::vector<std::uint8_t> types;  // per field, valid where typed
  std::vector<bool> typed;
  std::uint32_t hint = 0;           // the field found last: records name fields in order
  std::string stream;
  std::string recordPath;
  LString fieldKey = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  LString repeatKey = MakeLString(kKeyMax);
  LString repeatValue = MakeLString(kValueMax);
  ValueScanner scanner;
  std::function<void(std::uint32_t)> progress;
  // The segments: the one being written, and the workers once started.
  IndexSpill spill;
  unsigned threads = 1;
  std::size_t segmentBytes = kInlineSegment;
  Segment own;
  Segment* current = &own;
  std::unique_ptr<GatherPool> pool;
};

// The place of a field in the field list; false when it is not there.
bool FindField(CollectRun& run, std::string_view key, std::uint32_t& n) {
  const std::vector<std::string>& keys = *run.fieldKeys;
  // Field ids are a few bytes: compared in a loop rather than by memcmp.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  };
  if (run.hint < keys.size() && same(keys[run.hint], key)) {
    n = run.hint;
    return true;
  }
  if (run.hint + 1 < keys.size() && same(keys[run.hint + 1], key)) {
    n = ++run.hint;
    return true;
  }
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == keys.end() || *it != key) return false;
  n = run.hint = static_cast<std::uint32_t>(it - keys.begin());
  return true;
}

// The type of field n, read once it is found; false (reported) when the
// field has no index group (is not in the field list) or no type, each
// time it is met, as IndexRecords reports it.
bool CollectedFieldType(CollectRun& run, std::string_view fieldKey, std::uint32_t& n, std::uint8_t& type) {
  if (!FindField(run, fieldKey.substr(1), n)) {
    CheckFileResult(false);
    return false;
  }
  if (!run.typed[n]) {
    if (!FieldType(run.fields, fieldKey, type)) return false;
    run.types[n] = type;
    run.typed[n] = true;
  }
  type = run.types[n];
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
    AppendValue(*run.current, field, type, stream);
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
    AppendValue(*run.current, field, type, stream);
  }
}

// The workers started, with the segment being written among the buffers
// they pass back.
void StartPool(CollectRun& run) {
  auto pool = std::make_unique<GatherPool>();
  const unsigned k = run.threads;
  IndexSpill part = run.spill;
  part.memoryLimit = std::max<std::size_t>(run.spill.memoryLimit / kPartShare * (kPartShare - 1) / k, 1);
  // A worker may not report: its spill failure is raised by the calling
  // thread after the join.
  part.full = [](void*, int error) { throw WorkerSpillFailure{error}; };
  part.context = nullptr;
  for (unsigned w = 0; w < k; ++w) {
    pool->parts.push_back(MakeIndexTriples(part));
    pool->segments.push_back(std::make_unique<Segment>());
    pool->spare.push_back(pool->segments.back().get());
  }
  pool->threads.reserve(k);
  for (unsigned w = 0; w < k; ++w)
    pool->threads.emplace_back([p = pool.get(), w](std::stop_token stop) { GatherWorker(stop, *p, w); });
  run.pool = std::move(pool);
}

// Hands the segment written to the workers and takes a free one; false
// when a worker failed (the walk stops, the failure is raised after the
// join).
bool HandOver(CollectRun& run) {
  GatherPool& pool = *run.pool;
  std::unique_lock lock(pool.mutex);
  run.current->number = pool.numbered++;
  pool.runs.emplace_back();
  pool.ready.push_back(run.current);
  run.current = nullptr;
  pool.changed.notify_all();
  pool.changed.wait(lock, [&pool] { return pool.failed || !pool.spare.empty(); });
  if (pool.failed) return false;
  run.current = pool.spare.back();
  pool.spare.pop_back();
  run.current->bytes.clear();
  return true;
}

// A full segment: gathered at once on the calling thread, or handed over.
bool SegmentFull(CollectRun& run, FieldIndexes& out) {
  if (run.threads <= 1) {
    GatherSegment(out.triples, run.current->bytes, run.scanner, nullptr);
    run.current->bytes.clear();
    return true;
  }
  if (run.pool == nullptr) StartPool(run);
  return HandOver(run);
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

// The end of the walk: the last segment gathered, the workers joined, what
// one of them met raised, their runs taken over in the order of the
// segments. An input that never filled a segment is gathered on the
// calling thread alone.
void EndSegments(CollectRun& run, FieldIndexes& out) {
  if (run.pool == nullptr) {
    GatherSegment(out.triples, run.current->bytes, run.scanner, nullptr);
    run.current->bytes.clear();
    return;
  }
  GatherPool& pool = *run.pool;
  {
    std::lock_guard lock(pool.mutex);
    if (run.current != nullptr && !run.current->bytes.empty() && !pool.failed) {
      run.current->number = pool.numbered++;
      pool.runs.emplace_back();
      pool.ready.push_back(run.current);
      run.current = nullptr;
    }
    pool.closing = true;
  }
  pool.changed.notify_all();
  // Joined without a stop request: a worker leaves once nothing is left
  // to take (a jthread going away would ask it to stop at once).
  for (std::jthread& t : pool.threads) t.join();
  if (pool.failed) {
    if (pool.refused.found) AddTriple(out.triples, pool.refused.field, pool.refused.key, pool.refused.record);
    if (pool.failure != nullptr) std::rethrow_exception(pool.failure);
    ReportSpillFailure(run.spill, pool.spillError);
  }
  // The parts' room is not needed any more: given back before the merge
  // takes its buffers.
  for (IndexTriples& part : pool.parts) ReleasePart(part);
  std::vector<SpillRun> all;
  for (const std::vector<SpillRun>& runs : pool.runs) all.insert(all.end(), runs.begin(), runs.end());
  if (all.size() > kRunsPerWorker * pool.parts.size()) all = MergeSlices(run, pool, all);
  TakeRuns(out.triples, pool.parts[0], all, false);
  for (IndexTriples& part : pool.parts) TakeRuns(out.triples, part, {}, true);
  run.pool.reset();
}

// Every member of the record list `records`, in key order, by one cursor
// walk over its entries: a record is gathered where the walk finds it. A
// member that is not a group is opened by its path, which reports it as
// IndexRecords does, and gathered through that file pointer.
void WalkRecords(CollectRun& run, int records, FieldIndexes& out) {
  // Just opened, the list's current place is in the leaf stream, before
  // its first member.
  const FilePointer& list = Slot(records);
  EntryCursor c;
  PlaceCursor(c, FileOf(records), list.currentBlock, list.currentPosition);
  std::string recordId;
  for (;;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) break;
    ++out.recordCount;
    if (run.progress != nullptr) run.progress(out.recordCount);
    recordId.assign(CursorKey(c));
    AppendRecord(*run.current, recordId);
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
    if (run.current->bytes.size() >= run.segmentBytes && !SegmentFull(run, out)) break;
  }
  EndSegments(run, out);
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
  run.fieldKeys = &out.fields;
  run.types.assign(out.fields.size(), 0);
  run.typed.assign(out.fields.size(), false);

  const int records = OpenGroup(fp, kRecordsGroup);
  WalkRecords(run, records, out);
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
