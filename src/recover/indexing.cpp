#include "recover/indexing.h"

#include <algorithm>
#include <cstddef>

#include "console/screen.h"
#include "console/utils.h"
#include "recover/fieldkeys.h"
#include "recover/recover.h"
#include "shell/errors.h"
#include "storage/format.h"
#include "storage/hbam.h"
#include "storage/hbamops.h"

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

constexpr std::string_view kIndexingStatus = "Indexing Record ";
constexpr int kIndexingStatusLine = 3;
constexpr int kCountRow = 12;
constexpr int kCountColumn = 26;
constexpr std::size_t kCountWidth = 10;

void DrawCount(std::uint32_t count) {
  std::string field = std::to_string(count);
  field.resize(std::max(field.size(), kCountWidth), ' ');
  DrawText(kAttrNormal, kCountRow, kCountColumn, field);
}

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

// The field's index group, when the field has one.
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
  const bool ok = HbamGet(fields, path, kValueMax, value) && !value.empty();
  CheckFileResult(ok);
  if (ok) type = value.at(1);
  return ok;
}

}  // namespace

std::string RecordCountValue(std::uint32_t count) {
  std::string v(1, static_cast<char>(kRecordCountMark));
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  return v;
}

void IndexRecord(int fp, std::string_view recordKey) {
  std::string recordPath(kRecordsKey);
  recordPath.append(recordKey);
  recordPath.push_back('\0');
  int record = OpenGroup(fp, recordPath);
  int fields = OpenGroup(fp, kFieldListGroup);
  int index = OpenGroup(fp, kIndexGroup);
  LString fieldKey = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  ValueScanner scanner;
  std::string path;
  while (HbamNext(record, fieldKey, kKeyMax, value, kValueMax)) {
    const bool repeated = value.empty() && CurrentEntryState(record) == kEntryGroupOpen;
    std::string stream = repeated ? RepeatedStream(record) : std::string(value.view());
    int fieldIndex = 0;
    if (!OpenFieldIndex(index, fieldKey.view(), fieldIndex)) continue;
    std::uint8_t type = 0;
    if (FieldType(fields, fieldKey.view(), type)) {
      BeginValue(scanner, type, stream);
      // Each key consumes a character of the value, so this ends.
      while (NextValueKey(scanner)) {
        std::string_view key = KeyBytes(scanner);
        path.assign(1, static_cast<char>(key.size()));
        path.append(key);
        path.append(recordKey);
        HbamPut(fieldIndex, path, {});
      }
    }
    CloseFilePointer(fieldIndex);
  }
  CloseFilePointer(index);
  CloseFilePointer(fields);
  CloseFilePointer(record);
}

std::uint32_t IndexRecords(int fp) {
  ShowStatusLine(kIndexingStatusLine, kIndexingStatus);
  int fields = OpenGroup(fp, kFieldListGroup);
  int index = CreateGroupAndOpen(fp, kIndexGroup);
  LString key = MakeLString(kKeyMax);
  while (HbamNextKey(fields, kKeyMax, key)) HbamPutKey(index, WithGroupMark(key.view()));
  CloseFilePointer(index);

  std::uint32_t count = 0;
  int records = OpenGroup(fp, kRecordsGroup);
  while (HbamNextKey(records, kKeyMax, key)) {
    ++count;
    DrawCount(count);
    ReportIndexingProgress(count);
    IndexRecord(fp, key.view());
  }
  CloseFilePointer(records);
  CloseFilePointer(fields);
  HbamPut(fp, kRecordCountPath, RecordCountValue(count));
  return count;
}
