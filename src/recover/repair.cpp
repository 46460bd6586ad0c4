#include "recover/repair.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "storage/entry_cursor.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr int kOutputFile = 1;

constexpr std::size_t kKeyMax = 64;
constexpr std::size_t kLinkKeyMax = 65;
constexpr std::size_t kValueMax = 255;

// Paths of the object lists and their owners (one-byte components).
constexpr std::string_view kCounter{"\x01\x00", 2};
constexpr std::string_view kListGroup{"\x01\x05\x00", 3};  // [05] inside an owner
constexpr std::string_view kRecordsGroup{"\x01\x05\x00", 3};
constexpr std::string_view kLayoutsGroup{"\x01\x04\x00", 3};
constexpr std::string_view kFieldsGroup{"\x01\x03\x00", 3};
constexpr std::string_view kLinksGroup{"\x01\x0A\x00", 3};
constexpr std::string_view kLinkDataGroup{"\x01\x0C\x00", 3};
// The groups every [0A] holds.
constexpr std::string_view kLinkGroups[] = {{"\x01\x05\x00", 3}, {"\x01\x01\x00", 3},
                                            {"\x01\x03\x00", 3}, {"\x01\x0C\x00", 3}};

// Field definition members.
constexpr std::string_view kFieldName{"\x01\x01", 2};
constexpr std::string_view kFieldType{"\x01\x02", 2};
constexpr std::string_view kFieldChoices{"\x01\x05", 2};
constexpr std::string_view kFieldOptions{"\x01\x06", 2};
constexpr std::string_view kDefaultFieldType{"\x01", 1};
constexpr std::string_view kDefaultChoices{"\x01\x02\x01\xFE", 4};
constexpr std::uint8_t kUsedByRecord = 1;

constexpr std::string_view kRecordsStatus = "Repairing Records";
constexpr std::string_view kLayoutsStatus = "Repairing Layouts";
constexpr std::string_view kFieldsStatus = "Repairing Fields ";
constexpr std::string_view kLinksStatus = "Repairing Links  ";

void Announce(const RepairProgress& progress, std::string_view text) {
  if (progress.status != nullptr) progress.status(progress.context, text);
}

// Layout elements: value bytes counted from 1.
constexpr std::size_t kMinElementLength = 11;
constexpr std::size_t kElementKindByte = 3;
constexpr std::size_t kFieldIdLengthByte = 11;  // n
constexpr std::size_t kLinkElementMin = 22;     // longer than 21: names a link
constexpr std::size_t kLinkIdKeyByte = 21;      // stored length of the link key
constexpr std::size_t kLinkIdLengthByte = 22;   // m

// Links.
constexpr std::size_t kMinLinkLength = 36;
constexpr std::size_t kMaxLinkLength = 162;
constexpr std::size_t kLinkNameLengthByte = 1;
constexpr std::size_t kLinkNameMax = 20;
constexpr std::size_t kLinkCountByte = 22;
constexpr std::uint8_t kLinkCountMax = 10;
constexpr std::size_t kMinLinkDataLength = 4;
constexpr std::size_t kMaxLinkDataLength = 70;

// Field types that carry an options entry [06], and the one with choices [05].
constexpr std::uint8_t kTypesWithOptions[] = {4, 6, 7, 8, 9, 11};
constexpr std::uint8_t kTypeWithChoices = 5;

// Lower bound of the first id byte for a key of whole length L (0..10); the
// upper bound is the next entry.
constexpr std::uint8_t kIdLowerBound[] = {0x01, 0x00, 0x00, 0x80, 0xC0, 0xE0,
                                          0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
constexpr std::size_t kMaxIdKeyLength = 9;

RepairState repair;

// An id key of whole length L whose first id byte is `first`.
bool IdFits(std::size_t length, std::uint8_t first) {
  if (length < 2 || length > kMaxIdKeyLength) return false;
  return first >= kIdLowerBound[length] && first < kIdLowerBound[length + 1];
}

std::uint8_t ByteAt(const LString& s, std::size_t oneBased) { return s.at(oneBased); }

LString KeyBuffer(std::size_t capacity = kLinkKeyMax) { return MakeLString(capacity); }
LString ValueBuffer() { return MakeLString(kValueMax); }

void CountDeleted(RepairPhase phase) { ++repair.stats[static_cast<int>(phase)].deleted; }
void CountRecreated(RepairPhase phase) { ++repair.stats[static_cast<int>(phase)].recreated; }

void DeleteMember(int list, const LString& key, RepairPhase phase) {
  HbamDelete(list, key.view());
  CountDeleted(phase);
}

// The counter [00] of `owner` := the highest id of `list`, or gone when the
// list is empty.
void CloseIdCounter(int owner, int list) {
  HbamSeekEnd(list);
  LString key = KeyBuffer(kKeyMax);
  if (HbamPrevKey(list, kKeyMax, key)) {
    HbamPut(owner, kCounter, key.view());
  } else {
    HbamDelete(owner, kCounter);
  }
}

// Back to the start of a list by opening it again. A rewind searches for the
// key 00 and reports "Error in file" when it is there; in a recovered file a
// list may well hold that key, and it must still be walked from the start.
void RestartList(int& fp, int owner, std::string_view groupPath) {
  CloseFilePointer(fp);
  fp = OpenGroup(owner, groupPath);
}

// The group `groupPath` of `owner` exists as a group afterwards (a plain
// entry of that key gives way to it); true when it had to be made.
bool EnsureGroup(int owner, std::string_view groupPath) {
  std::string_view key = groupPath.substr(0, groupPath.size() - 1);
  LString value = ValueBuffer();
  if (HbamGet(owner, key, kValueMax, value) && IsGroupValue(owner, value)) return false;
  HbamPutKey(owner, groupPath);
  return true;
}

// The field id of a layout element, as a key component (length n, id bytes),
// when the id is well formed and lies inside the element.
bool ElementFieldId(const LString& element, std::string& fieldId) {
  if (element.size() < kFieldIdLengthByte) return false;
  const std::size_t n = ByteAt(element, kFieldIdLengthByte);
  // Byte 10 becomes n + 1, so that bytes 10.. read as a key of length n + 1.
  // An element of exactly 11 bytes has no first id byte at all.
  if (kFieldIdLengthByte + n > element.size() || n + 1 > kMaxIdKeyLength) return false;
  std::string key(1, static_cast<char>(n));
  key.append(element.view().substr(kFieldIdLengthByte, n));
  if (!IsWellFormedId(key)) return false;
  fieldId = key;
  return true;
}

// The link id of an element longer than 21 bytes. As stored, bytes 21.. must
// read as a well-formed key (its length byte 21 and first id byte 23 are
// tested, so byte 23 must be there); byte 21 then becomes m + 1 (m = byte
// 22), and the id of m bytes so named must lie inside the element and be
// well formed itself, since it becomes a key of the link list.
bool ElementLinkId(const LString& element, std::string& linkId) {
  if (element.size() < kLinkIdLengthByte + 1) return false;
  const std::size_t stored = ByteAt(element, kLinkIdKeyByte);
  if (!IdFits(stored, ByteAt(element, kLinkIdLengthByte + 1))) return false;
  const std::size_t m = ByteAt(element, kLinkIdLengthByte);
  if (kLinkIdLengthByte + m > element.size()) return false;
  std::string key(1, static_cast<char>(m));
  key.append(element.view().substr(kLinkIdLengthByte, m));
  if (!IsWellFormedId(key)) return false;
  linkId = key;
  return true;
}

// True when `component` (length byte, id bytes) is the id `bytes`.
bool IsComponentOf(const std::string& component, std::string_view bytes) {
  return component.size() == bytes.size() + 1 && std::string_view(component).substr(1) == bytes;
}

// Marks a field used by a record; `id` is the field's id bytes, without
// the length byte. Records name the same few fields in the same order, so
// the mark made last, or the one after it, is tried first.
void MarkUsedByRecord(UsedFields& used, std::string_view id, UsedFields::iterator& last) {
  if (last != used.end()) {
    if (IsComponentOf(last->first, id)) return;
    auto next = std::next(last);
    if (next != used.end() && IsComponentOf(next->first, id)) {
      last = next;
      return;
    }
  }
  // A mark already there stays as it is: every mark of a record is 1.
  std::string key(1, static_cast<char>(id.size()));
  key.append(id);
  last = used.try_emplace(std::move(key), kUsedByRecord).first;
}

// A key as a path component: its length byte, then its bytes.
void AsComponent(std::string_view key, std::string& out) {
  out.assign(1, static_cast<char>(key.size()));
  out.append(key);
}

// After a group's opener: skips its members and its end byte.
void SkipMembers(EntryCursor& c) {
  for (long depth = 1; depth > 0;) {
    SkipEntry(c);
    if (c.state == kEntryGroupOpen) ++depth;
    else if (c.state == kEntryGroupEnd) --depth;
  }
}

// After the opener of a group of repeated values (path `owner` below the
// record list): the members that are not a two-byte key with a value are
// doomed. Groups inside it are passed over whole.
void RepeatedValuesAt(EntryCursor& c, const std::string& owner, std::vector<std::string>& doomed) {
  std::string key;
  for (;;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) return;
    const bool group = c.state == kEntryGroupOpen;
    if (c.keyLength != 2 || group || c.valueLength == 0) {
      AsComponent(CursorKey(c), key);
      doomed.push_back(owner + key);
    }
    if (group) SkipMembers(c);
  }
}

void RepairElements(int elements) {
  LString key = KeyBuffer(kKeyMax);
  LString element = ValueBuffer();
  while (HbamNext(elements, key, kKeyMax, element, kValueMax)) {
    if (IsGroupValue(elements, element) || element.size() < kMinElementLength) {
      DeleteMember(elements, key, RepairPhase::Layouts);
      continue;
    }
    const std::uint8_t kind = ByteAt(element, kElementKindByte);
    if (kind == 0) continue;  // an element without a field
    std::string fieldId;
    if (!ElementFieldId(element, fieldId)) {
      DeleteMember(elements, key, RepairPhase::Layouts);
      continue;
    }
    if (element.size() >= kLinkElementMin) {
      std::string linkId;
      if (!ElementLinkId(element, linkId)) {
        DeleteMember(elements, key, RepairPhase::Layouts);
        continue;
      }
      repair.usedLinks.insert(linkId);
    } else {
      // A layout's kind replaces the mark a record made for the same field.
      repair.usedFields.insert_or_assign(fieldId, kind);
    }
  }
}

bool IsEmptyGroup(int fp) {
  LString key = KeyBuffer(kKeyMax);
  return !HbamNextKey(fp, kKeyMax, key);
}

// A new database starts with one layout without elements; when others
// follow it, that first one goes.
void DropEmptyFirstLayout(int& layouts, int owner) {
  RestartList(layouts, owner, kListGroup);
  LString first = KeyBuffer(kKeyMax);
  if (!HbamNextKey(layouts, kKeyMax, first)) return;
  int layout = OpenInner(layouts);
  int elements = OpenGroup(layout, kListGroup);
  const bool empty = IsEmptyGroup(elements);
  CloseFilePointer(elements);
  CloseFilePointer(layout);
  LString next = KeyBuffer(kKeyMax);
  if (empty && HbamNextKey(layouts, kKeyMax, next)) DeleteMember(layouts, first, RepairPhase::Layouts);
}

void RepairDefinition(int fields) {
  int def = OpenInner(fields);
  if (!HbamExists(def, kFieldName)) {
    HbamPut(def, kFieldName, kRecoveredFieldName);
    CountRecreated(RepairPhase::Fields);
  }
  LString type = ValueBuffer();
  std::uint8_t t = 0;
  if (!HbamGet(def, kFieldType, kValueMax, type)) {
    HbamPut(def, kFieldType, kDefaultFieldType);
    t = static_cast<std::uint8_t>(kDefaultFieldType[0]);
    CountRecreated(RepairPhase::Fields);
  } else if (type.empty()) {
    // A type entry without a value stays: its kind (1 for a plain entry, 2
    // for a group) is the type, as the indexing reads it too.
    t = static_cast<std::uint8_t>(CurrentEntryState(def));
  } else {
    t = type.at(1);
  }
  bool options = false;
  for (std::uint8_t x : kTypesWithOptions) options = options || x == t;
  if (options && !HbamExists(def, kFieldOptions)) {
    HbamPutKey(def, kFieldOptions);
    CountRecreated(RepairPhase::Fields);
  }
  if (t == kTypeWithChoices && !HbamExists(def, kFieldChoices)) {
    HbamPut(def, kFieldChoices, kDefaultChoices);
    CountRecreated(RepairPhase::Fields);
  }
  CloseFilePointer(def);
}

bool IsSoundLink(int links, const LString& key, const LString& value) {
  if (!IsWellFormedId(key.view()) || IsGroupValue(links, value)) return false;
  if (value.size() < kMinLinkLength || value.size() > kMaxLinkLength) return false;
  return ByteAt(value, kLinkCountByte) <= kLinkCountMax && ByteAt(value, kLinkNameLengthByte) <= kLinkNameMax;
}

std::string MakeDefaultLink() {
  std::string v;
  v.push_back(static_cast<char>(kRecoveredLinkName.size()));  // byte 1: name length
  v.append(kRecoveredLinkName);                               // bytes 2-10
  v.append(11, '\0');                                         // bytes 11-21
  v.push_back('\x01');                                        // byte 22: count
  v.push_back('\0');                                          // byte 23
  v.append(std::string_view("\x02\x01\x00\x00\x00\x00", 6));  // bytes 24-29
  v.append(std::string_view("\x02\x01\x00\x00\x00\x00", 6));  // bytes 30-35
  v.push_back('\0');                                          // byte 36
  return v;
}

const std::string kDefaultLink = MakeDefaultLink();

}  // namespace

RepairState& Repair() { return repair; }
void ResetRepair() { repair = RepairState{}; }

bool IsWellFormedId(std::string_view key) {
  return key.size() >= 2 && IdFits(key.size(), static_cast<std::uint8_t>(key[1]));
}

bool IsGroupValue(int fp, const LString& value) {
  return value.empty() && CurrentEntryState(fp) == kEntryGroupOpen;
}

std::string_view DefaultLinkValue() { return kDefaultLink; }

namespace {

// One entry of the stream as the records walk judges it. `group` for an
// opener (its members follow), else a plain entry with `value`.
void Watch(RecordListWatch& w, std::string_view key, bool group, std::string_view value) {
  const int at = w.depth;  // the entry's own depth: members of the root are at 0
  if (group) ++w.depth;
  if (!w.inList) {
    if (at == 0 && group && key == kRecordsGroup.substr(1, 1) && !w.complete) {
      w.inList = true;
      w.used.clear();
      w.lastMark = w.used.end();
      w.doomed.clear();
    }
    return;
  }
  if (w.passOver != 0) return;
  auto passOver = [&] {
    if (group) w.passOver = w.depth;
  };
  if (at == 1) {  // a member of the record list
    AsComponent(key, w.recordKey);
    if (!IsWellFormedId(w.recordKey) || !group) {
      w.doomed.push_back(w.recordKey);
      passOver();
    }
    return;
  }
  if (at == 2) {  // a field of a record
    // Its id as a component is its length byte and `key`: judged without
    // being made.
    const bool wellFormed = !key.empty() && IdFits(key.size() + 1, static_cast<std::uint8_t>(key[0]));
    if (!wellFormed || (!group && value.empty())) {
      AsComponent(key, w.component);
      w.doomed.push_back(w.recordKey + w.component);
      passOver();
      return;
    }
    MarkUsedByRecord(w.used, key, w.lastMark);
    if (group) {
      AsComponent(key, w.component);
      w.ownerPath = w.recordKey + w.component;
    }
    return;
  }
  // A member of a group of repeated values: only a two-byte key with a
  // value stays; groups inside it are passed over whole.
  if (key.size() != 2 || group || value.empty()) {
    AsComponent(key, w.component);
    w.doomed.push_back(w.ownerPath + w.component);
  }
  passOver();
}

void WatchOpener(void* context, std::string_view key) {
  auto& w = *static_cast<RecordListWatch*>(context);
  Watch(w, key, true, {});
  SinkOpener(w.next, key);
}

void WatchPlain(void* context, std::string_view key, std::string_view value) {
  auto& w = *static_cast<RecordListWatch*>(context);
  Watch(w, key, false, value);
  SinkPlain(w.next, key, value);
}

void WatchCloser(void* context) {
  auto& w = *static_cast<RecordListWatch*>(context);
  if (w.inList) {
    if (w.depth == w.passOver) w.passOver = 0;
    if (w.depth == 1) {
      w.inList = false;
      w.complete = true;
    }
  }
  --w.depth;
  SinkCloser(w.next);
}

}  // namespace

EntrySink WatchRecordList(RecordListWatch& watch, const EntrySink& next) {
  watch.next = next;
  return EntrySink{&WatchOpener, &WatchPlain, &WatchCloser, &watch};
}

namespace {

void RecordsPhase(const RepairProgress& progress, RecordListWatch* watched) {
  Announce(progress, kRecordsStatus);
  int records = OpenGroup(kOutputFile, kRecordsGroup);
  UsedFields::iterator lastMark = repair.usedFields.end();
  // The walk only reads; what cannot be right is deleted after it, by path
  // and in the order met, as deleting changes the blocks under the walk.
  std::vector<std::string> doomed;
  if (watched != nullptr && watched->complete) {
    doomed = std::move(watched->doomed);
    for (const auto& [field, mark] : watched->used) repair.usedFields.try_emplace(field, mark);
  } else {
    // Just opened, the list's current place is in the leaf stream, before
    // its first member.
    const FilePointer& list = Slot(records);
    EntryCursor c;
    PlaceCursor(c, FileOf(records), list.currentBlock, list.currentPosition);
    std::string record;
    std::string field;
    for (;;) {
      ReadEntry(c);
      if (c.state == kEntryGroupEnd) break;
      AsComponent(CursorKey(c), record);
      if (!IsWellFormedId(record) || c.state != kEntryGroupOpen) {
        doomed.push_back(record);
        if (c.state == kEntryGroupOpen) SkipMembers(c);
        continue;
      }
      for (;;) {
        ReadEntry(c);
        if (c.state == kEntryGroupEnd) break;
        AsComponent(CursorKey(c), field);
        const bool group = c.state == kEntryGroupOpen;
        if (!IsWellFormedId(field) || (!group && c.valueLength == 0)) {
          doomed.push_back(record + field);
          if (group) SkipMembers(c);
          continue;
        }
        MarkUsedByRecord(repair.usedFields, std::string_view(field).substr(1), lastMark);
        if (group) RepeatedValuesAt(c, record + field, doomed);
      }
    }
  }
  for (const std::string& path : doomed) {
    HbamDelete(records, path);
    CountDeleted(RepairPhase::Records);
  }
  CloseIdCounter(kOutputFile, records);
  CloseFilePointer(records);
}

}  // namespace

void RepairRecords(const RepairProgress& progress) { RecordsPhase(progress, nullptr); }

void RepairRecords(const RepairProgress& progress, RecordListWatch& watched) { RecordsPhase(progress, &watched); }

void RepairLayouts(const RepairProgress& progress) {
  Announce(progress, kLayoutsStatus);
  int owner = OpenGroup(kOutputFile, kLayoutsGroup);
  int layouts = OpenGroup(owner, kListGroup);
  LString key = KeyBuffer(kKeyMax);
  LString value = ValueBuffer();
  while (HbamNext(layouts, key, kKeyMax, value, kValueMax)) {
    if (!IsWellFormedId(key.view()) || !IsGroupValue(layouts, value)) {
      DeleteMember(layouts, key, RepairPhase::Layouts);
      continue;
    }
    int layout = OpenInner(layouts);
    if (EnsureGroup(layout, kListGroup)) CountRecreated(RepairPhase::Layouts);
    // EnsureGroup leaves the layout's current entry on its element list.
    int elements = OpenInner(layout);
    RepairElements(elements);
    CloseFilePointer(elements);
    CloseFilePointer(layout);
  }
  CloseIdCounter(owner, layouts);
  DropEmptyFirstLayout(layouts, owner);
  CloseFilePointer(layouts);
  CloseFilePointer(owner);
}

// A definition for a used field that has none: its type, the mark.
void RecreateDefinition(int fields, const std::string& key, std::uint8_t mark) {
  std::string typePath(key);
  typePath.append(kFieldType);
  HbamPut(fields, typePath, std::string_view(reinterpret_cast<const char*>(&mark), 1));
  CountRecreated(RepairPhase::Fields);
}

void RepairFields(const RepairProgress& progress) {
  Announce(progress, kFieldsStatus);
  int owner = OpenGroup(kOutputFile, kFieldsGroup);
  int fields = OpenGroup(owner, kListGroup);
  for (const auto& [key, mark] : repair.usedFields)
    if (!HbamExists(fields, key)) RecreateDefinition(fields, key, mark);
  LString key = KeyBuffer(kKeyMax);
  LString value = ValueBuffer();
  RestartList(fields, owner, kListGroup);
  while (HbamNext(fields, key, kKeyMax, value, kValueMax)) {
    if (!IsWellFormedId(key.view()) || !IsGroupValue(fields, value)) {
      DeleteMember(fields, key, RepairPhase::Fields);
      continue;
    }
    RepairDefinition(fields);
  }
  // A definition deleted just now (a plain value under a field id) may be
  // that of a field in use: it is made again in the same way, so that the
  // indexing finds every field that records use.
  for (const auto& [id, mark] : repair.usedFields) {
    if (HbamExists(fields, id)) continue;
    RecreateDefinition(fields, id, mark);
    // Found, the new definition becomes the current entry, to be opened.
    if (HbamExists(fields, id)) RepairDefinition(fields);
  }
  CloseIdCounter(owner, fields);
  CloseFilePointer(fields);
  CloseFilePointer(owner);
}

void EnsureLinkGroups() {
  if (EnsureGroup(repair.currentDbPointer, kLinksGroup)) CountRecreated(RepairPhase::Links);
  int links = OpenInner(repair.currentDbPointer);
  for (std::string_view group : kLinkGroups)
    if (EnsureGroup(links, group)) CountRecreated(RepairPhase::Links);
  CloseFilePointer(links);
}

void RepairLinks(const RepairProgress& progress) {
  Announce(progress, kLinksStatus);
  EnsureLinkGroups();
  int owner = OpenGroup(kOutputFile, kLinksGroup);
  int links = OpenGroup(owner, kListGroup);
  LString key = KeyBuffer(kLinkKeyMax);
  LString value = ValueBuffer();
  while (HbamNext(links, key, kLinkKeyMax, value, kValueMax)) {
    if (!IsSoundLink(links, key, value)) DeleteMember(links, key, RepairPhase::Links);
  }
  for (const std::string& id : repair.usedLinks) {
    if (HbamExists(links, id)) continue;
    HbamPut(links, id, kDefaultLink);
    CountRecreated(RepairPhase::Links);
  }
  CloseIdCounter(owner, links);
  CloseFilePointer(links);
  int data = OpenGroup(owner, kLinkDataGroup);
  while (HbamNext(data, key, kLinkKeyMax, value, kValueMax)) {
    if (value.size() < kMinLinkDataLength || value.size() > kMaxLinkDataLength) DeleteMember(data, key, RepairPhase::Links);
  }
  CloseFilePointer(data);
  CloseFilePointer(owner);
}
