// HBAMOPS: the file pointer operations, the interface through which the rest
// of the program reads and changes a database file.
//
// Every operation works on a file pointer number (0..100) that stands for
// one group of an open file (the whole file for the owning one) and
// remembers a current entry inside it. Paths are KeyPath bytes relative to
// that group: components of a length byte 1..63 and the key bytes, a
// trailing 0 byte marking the last component as a group. Values are the
// raw value bytes (0..255 of them).
//
// Values returned: `value` receives at most `maxLength` bytes (REQUIRES
// maxLength <= value.capacity). An entry without a value (a plain entry
// written with an empty value, or a group) comes back with length 0; its
// entry state (1 plain, 2 group) is then the file pointer's current state,
// read with CurrentEntryState(fp).
// Keys returned: a one-component KeyPath (length byte, key bytes) of at most
// `maxKey` bytes in all, so that it can be passed back as a path.
//
// A path that runs through a plain entry as if it were a group is put by
// replacing that entry with the group. An entry too large to fit in any
// block beside the openers of its groups is refused with "Error in file"
// and the file is left as it was.
// An operation on a free slot is an internal error. A missing group where
// one must exist is reported through CheckFileResult ("Error in file").
// Damaged blocks are the cache's damaged-file report. None returns pointers
// into blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "base/lstring.h"

// Found: value copied, the entry becomes the current entry. Not found: the
// current position becomes the insertion point, current state 0.
bool HbamGet(int fp, std::string_view path, std::size_t maxLength, LString& value,
             std::source_location where = std::source_location::current());
// Creates or replaces the entry (missing groups on the way made empty). A
// group path creates an empty group, replacing an existing one whole.
void HbamPut(int fp, std::string_view path, std::string_view value,
             std::source_location where = std::source_location::current());
// Removes the entry or the group with all its members; missing is no error.
void HbamDelete(int fp, std::string_view path,
                std::source_location where = std::source_location::current());
// Next / previous member of the group; false at the end / start, the file
// pointer then unchanged.
bool HbamNext(int fp, LString& key, std::size_t maxKey, LString& value, std::size_t maxValue,
              std::source_location where = std::source_location::current());
bool HbamPrev(int fp, LString& key, std::size_t maxKey, LString& value, std::size_t maxValue,
              std::source_location where = std::source_location::current());
// REQUIRES: source's current entry is a group opener (state 2). The target
// slot (free) becomes a file pointer on that group, at its start.
void HbamOpenInner(int source, int target,
                   std::source_location where = std::source_location::current());
// The target slot becomes a file pointer on the group named by groupPath
// (which ends in a 0 byte and must exist).
void HbamOpenGroup(int source, std::string_view groupPath, int target,
                   std::source_location where = std::source_location::current());
// Creates the group empty (emptying an existing one) and opens target on it.
void HbamCreateGroup(int source, std::string_view groupPath, int target,
                     std::source_location where = std::source_location::current());

// The state (0 none, 1 plain, 2 group opener, 3 end) of fp's current entry.
int CurrentEntryState(int fp);

// Short forms.
bool HbamExists(int fp, std::string_view path,
                std::source_location where = std::source_location::current());
void HbamPutKey(int fp, std::string_view path,
                std::source_location where = std::source_location::current());
bool HbamNextKey(int fp, std::size_t maxKey, LString& key,
                 std::source_location where = std::source_location::current());
bool HbamPrevKey(int fp, std::size_t maxKey, LString& key,
                 std::source_location where = std::source_location::current());
// Stand before the first member / after every member below key FF.
void HbamRewind(int fp, std::source_location where = std::source_location::current());
void HbamSeekEnd(int fp, std::source_location where = std::source_location::current());

// Forms that take a number from the pool and return it; give it back with
// CloseFilePointer.
int OpenInner(int source, std::source_location where = std::source_location::current());
int OpenGroup(int source, std::string_view groupPath,
              std::source_location where = std::source_location::current());
int CreateGroupAndOpen(int source, std::string_view groupPath,
                       std::source_location where = std::source_location::current());
int NewDuplicate(int source, std::source_location where = std::source_location::current());
// Deletes keyPath inside the group groupPath, and the group when it is left
// empty. A missing group is no error.
void DeleteInGroup(int fp, std::string_view groupPath, std::string_view keyPath,
                   std::source_location where = std::source_location::current());
