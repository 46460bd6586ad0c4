/*
 * Holds the one HbamState that callers share and answers nearly every file pointer operation with
 * InternalError(1), handing on the caller's location where the routine takes one. The path
 * queries, both flushes and the message lookup return at once without reading a slot.
 */
#include "storage/hbam.h"

#include "shell/errors.h"

HbamState& Hbam() {
  // Built on the first call, so it is ready even for code that runs during static initialization.
  static HbamState state;
  return state;
}
FilePointer& Slot(int, std::source_location where) { InternalError(1, where); }
BlockFile& FileOf(int, std::source_location where) { InternalError(1, where); }
std::string_view GroupPathOf(const FilePointer&) { return {}; }
bool GroupPathKnown(const FilePointer&) { return false; }
void SetGroupPath(FilePointer&, std::string_view) { InternalError(1); }
void RaiseHighestSlot(int) { InternalError(1); }
void HbamInit(std::size_t) { InternalError(1); }
void ResetFilePointerIds() { InternalError(1); }
int AllocFilePointer(std::source_location where) { InternalError(1, where); }
void FreeFilePointer(int, std::source_location where) { InternalError(1, where); }
void ReleaseFilePointer(int, std::source_location where) { InternalError(1, where); }
void CloseFilePointer(int, std::source_location where) { InternalError(1, where); }
void DuplicateFilePointer(int, int, std::source_location where) { InternalError(1, where); }
void HbamFlush() {}
// Leaves the flag as the caller set it, so give it a value before the call.
void HbamFlushUntilKey(bool&) {}
bool DbCreate(int, std::string_view, std::source_location where) { InternalError(1, where); }
bool DbOpen(int, std::string_view, std::source_location where) { InternalError(1, where); }
std::uint8_t LastFileError() { return Hbam().lastFileError; }
std::string_view FileErrorMessages(int) { return {}; }
