// REPAIR: makes the database objects of a recovered file consistent.
//
// After the block scan the output file holds whatever entries survived; the
// four phases, run in the order records, layouts, fields, links, delete the
// entries that cannot be right, recreate the definitions that are referred
// to but missing (named "<recovered>" / "Recovered", neutral defaults), and
// set each id counter to the highest id present. Object layout (paths from
// the root of the file): [00] record id counter, [03]/[05] fields, [04]/[05]
// layouts, [05] records, [0A]/[05] links, [0A]/[0C] further link data.
// The field ids and link ids in use are marked in memory (repair.usedFields,
// repair.usedLinks, kept in the order of a group's members: key bytes, a
// prefix first) by the records and layouts phases and walked in that order
// by the fields and links phases; they never reach the file. The records
// phase reads the record list with one cursor over its leaf entries, or
// takes what a watch of the output's entries found as they were built, and
// deletes what cannot be right after that, in the order it met them.
//
// Every phase REQUIRES: file pointer 1 owns the output file and its root
// holds the groups [03], [04] and [05] of a new database (made by
// DbCreateNew); the fields and links phases come after the records and
// layouts phases of the same run (ResetRepair before a run). Each
// tells `progress` its status text as it begins ("Repairing Records", ...)
// and counts what it deleted and recreated. No phase draws, reads a key or
// sets a recovery point; storage errors take their ordinary course. Every value byte examined lies inside the value read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/lstring.h"
#include "storage/entry_sink.h"

inline constexpr int kRepairPhases = 4;
enum class RepairPhase : std::uint8_t { Records = 0, Layouts = 1, Fields = 2, Links = 3 };

inline constexpr std::string_view kRecoveredFieldName = "<recovered>";
inline constexpr std::string_view kRecoveredLinkName = "Recovered";

struct RepairStats {
  std::uint32_t deleted = 0;    // entries removed
  std::uint32_t recreated = 0;  // definitions and entries made
};

// Id keys as HbamNext returns them (length byte, id bytes), ordered as the
// members of a group: by the id bytes, a prefix first.
struct MemberKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a.substr(1) < b.substr(1); }
};

// Field id -> the type a missing definition gets: 1 when a record uses the
// field, the element's kind when a layout names it (which wins).
using UsedFields = std::map<std::string, std::uint8_t, MemberKeyLess>;

struct RepairState {
  int currentDbPointer = 1;  // the database being worked on
  UsedFields usedFields;
  std::set<std::string, MemberKeyLess> usedLinks;  // link ids layouts name
  std::array<RepairStats, kRepairPhases> stats{};
};
RepairState& Repair();
void ResetRepair();

// A key as HbamNext returns it (component length byte, then the id bytes):
// true when its whole length L is 2..9 and its first id byte lies in the
// range of an id of L - 1 bytes. Only the first byte is tested.
bool IsWellFormedId(std::string_view key);
// True when a value just read through fp is a group: empty, with the file
// pointer's current entry a group opener.
bool IsGroupValue(int fp, const LString& value);

// The status text of a phase as it begins, when `status` is set.
struct RepairProgress {
  void (*status)(void* context, std::string_view text) = nullptr;
  void* context = nullptr;
};

// RECORD LIST WATCH: the records phase's reading done on the entries of an
// output as they are built, in front of the builder's sink, instead of by a
// walk of the built file afterwards. The built file holds exactly the
// entries given to the sink, in that order, so the watch finds the same
// field marks and the same doomed paths, in the same order. `complete` once
// the root's [05] has been seen opened and closed; anything else (no such
// group, a stream cut off) leaves it false and the phase walks the file.
struct RecordListWatch {
  EntrySink next;  // where every entry goes on, unchanged
  int depth = 0;   // groups open in the stream (the root's own not counted)
  bool inList = false;
  bool complete = false;
  int passOver = 0;       // depth inside a group passed over whole, 0 outside one
  std::string recordKey;  // the open record's id as a path component
  std::string ownerPath;  // record id and field id of the open repeated values
  std::string component;
  std::vector<std::string> doomed;
  UsedFields used;
  UsedFields::iterator lastMark = used.end();
};
// REQUIRES: `watch` stays in place while the sink returned is in use.
EntrySink WatchRecordList(RecordListWatch& watch, const EntrySink& next);

// With a complete `watched`, the records phase takes its marks and doomed
// paths instead of walking the record list; without, it walks.
void RepairRecords(const RepairProgress& progress = {});
void RepairRecords(const RepairProgress& progress, RecordListWatch& watched);
void RepairLayouts(const RepairProgress& progress = {});
void RepairFields(const RepairProgress& progress = {});
void RepairLinks(const RepairProgress& progress = {});
// Makes [0A] and its groups [05], [01], [03], [0C] exist as groups.
void EnsureLinkGroups();

// The 36-byte value of a link recreated under a missing id.
std::string_view DefaultLinkValue();
