/*
 * Defines the cursor functions so that only CursorKey and CompareKeys compute a result; the others
 * end in InternalError(1), and those with a return type rely on it not returning.
 */
#include "storage/entries.h"

#include "shell/errors.h"

void PlaceCursor(EntryCursor&, BlockFile&, std::uint16_t, std::uint16_t) { InternalError(1); }
CacheBuffer& CursorBuffer(EntryCursor&) { InternalError(1); }
// The view points into the cursor's own key array, so it must not outlive the cursor.
std::string_view CursorKey(const EntryCursor& c) {
  return {reinterpret_cast<const char*>(c.key.data()), c.keyLength};
}
void ReadEntry(EntryCursor&) { InternalError(1); }
void SkipEntry(EntryCursor&) { InternalError(1); }
void SkipGroupThenRead(EntryCursor&) { InternalError(1); }
bool GroupContinuesPastBlock(const EntryCursor&) { InternalError(1); }
bool SeekKey(EntryCursor&, std::string_view) { InternalError(1); }
void GroupPrefix(EntryCursor&, LString&, std::uint8_t) { InternalError(1); }
int CompareKeys(std::string_view a, std::string_view b) { return a.compare(b); }
KeyPath MakeKeyPath(std::initializer_list<std::uint8_t>) { InternalError(1); }
void AppendKeyComponent(KeyPath&, std::string_view) { InternalError(1); }
