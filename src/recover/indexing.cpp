#include "recover/indexing.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>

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

void CollectRecord(CollectRun& run, int record, std::string_view recordId, IndexTriples& triples) {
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
    BeginValue(run.scanner, type, stream);
    // Each key consumes a character of the value, so this ends.
    while (NextValueKey(run.scanner)) AddTriple(triples, field, KeyBytes(run.scanner), recordId);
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
void CollectRecordAt(CollectRun& run, EntryCursor& c, std::string_view recordId, IndexTriples& triples) {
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
    BeginValue(run.scanner, type, stream);
    // Each key consumes a character of the value, so this ends.
    while (NextValueKey(run.scanner)) AddTriple(triples, field, KeyBytes(run.scanner), recordId);
  }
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
    if (c.state == kEntryGroupOpen) {
      CollectRecordAt(run, c, recordId, out.triples);
      continue;
    }
    run.recordPath.assign(kRecordsKey);
    run.recordPath.push_back(static_cast<char>(recordId.size()));
    run.recordPath.append(recordId);
    run.recordPath.push_back('\0');
    const int record = OpenGroup(run.fp, run.recordPath);
    CollectRecord(run, record, recordId, out.triples);
    CloseFilePointer(record);
  }
}

}  // namespace

FieldIndexes CollectFieldIndexes(int fp, const IndexSpill& spill, const IndexProgress& progress) {
  auto report = [&progress](std::uint32_t count) {
    if (progress.report != nullptr) progress.report(progress.context, count);
  };
  report(0);
  FieldIndexes out{{}, MakeIndexTriples(spill), 0};
  CollectRun run;
  run.fp = fp;
  run.progress = report;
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
