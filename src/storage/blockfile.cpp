/*
 * Keeps one POSIX descriptor per FileHandle, closing it on destruction or replacement, while most
 * of the block file calls go straight to InternalError(1).
 */
#include "storage/blockfile.h"

#include <unistd.h>

#include "shell/errors.h"

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // On self-assignment, Reset would close the descriptor still in use and the next line would then
  // forget it.
  if (this != &other) {
    Reset(other.fd);
    // The source gives up ownership here; otherwise both destructors would close the same number.
    other.fd = -1;
  }
  return *this;
}
FileHandle::~FileHandle() { Reset(); }
void FileHandle::Reset(int f) {
  // 0 is a valid descriptor, so only negative values mean that nothing is held.
  if (fd >= 0) ::close(fd);
  fd = f;
}

std::uint32_t BlockCount(const BlockFile&) { InternalError(1); }
bool OpenBlockFile(BlockFile&, std::string_view) { InternalError(1); }
bool CreateBlockFile(BlockFile&, std::string_view) { InternalError(1); }
void CloseBlockFile(BlockFile&) { InternalError(1); }
bool ReadBlock(BlockFile&, std::uint32_t, std::span<std::uint8_t, kBlockSize>) { InternalError(1); }
bool WriteBlock(BlockFile&, std::uint32_t, std::span<const std::uint8_t, kBlockSize>) { InternalError(1); }
bool ReadBytes(BlockFile&, std::size_t, LString&) { InternalError(1); }
void SetBytePosition(BlockFile&, std::uint32_t) { InternalError(1); }
bool WriteBytes(BlockFile&, std::string_view) { InternalError(1); }
void SetBlockCount(BlockFile&, std::uint32_t) { InternalError(1); }
void CommitBlockFile(BlockFile&) { InternalError(1); }
void FailNextWrites(int, int) { InternalError(1); }
void ClearFileFaults() {}
const BlockFileCounters& BlockFileStats() {
  static BlockFileCounters c;
  return c;
}
void ResetBlockFiles() {}
