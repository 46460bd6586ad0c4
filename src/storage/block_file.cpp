#include "storage/block_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "platform/dos_drives.h"
#include "base/errors.h"

namespace {

constexpr mode_t kCreateMode = 0666;

struct BlockFileModule {
  BlockFileCounters counters;
  PrinterHooks printer;
  FileNaming naming = FileNaming::Dos;
  int lastError = 0;  // LastHostError
};
BlockFileModule module;

// Step 1 and 6 of every operation: a cancel at the device-error prompt is
// judged per call.
struct CancelFrame {
  DeviceErrorScope scope = DeviceErrorScope::Request();
};

// The status of a request that failed (after the device error prompt, if
// any, chose to fail): 1 when the user cancelled.
std::uint8_t FailureStatus(std::uint8_t otherwise) {
  return DeviceErrorCancelled() ? kFileDeviceError : otherwise;
}

// Records the system's error of a failed request for LastHostError.
void NoteHostError(int err) { module.lastError = err; }

bool IsFullDisk(int err) { return err == ENOSPC || err == EFBIG; }

// Positioned transfer of all `size` bytes; returns the bytes moved, or -1
// with errno set. A read stops early at end of file.
long long ReadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  return PreadAll(fd, data, size, static_cast<off_t>(offset));
}

long long WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  return PwriteAll(fd, data, size, static_cast<off_t>(offset)) ? static_cast<long long>(size) : -1;
}

// One positioned vectored write of whole blocks, resumed after a short
// write; false (errno set) on the first failure.
bool WriteBlocksAt(int fd, std::span<const std::uint8_t* const> blocks, std::uint64_t offset) {
  constexpr std::size_t kMaxVectors = IOV_MAX < 1024 ? IOV_MAX : 1024;
  std::array<iovec, kMaxVectors> vectors{};
  std::size_t next = 0;      // first block not yet fully written
  std::size_t skipped = 0;   // bytes of that block already written
  while (next < blocks.size()) {
    const std::size_t n = std::min(kMaxVectors, blocks.size() - next);
    for (std::size_t i = 0; i < n; ++i) {
      vectors[i].iov_base = const_cast<std::uint8_t*>(blocks[next + i]);
      vectors[i].iov_len = kBlockSize;
    }
    vectors[0].iov_base = static_cast<std::uint8_t*>(vectors[0].iov_base) + skipped;
    vectors[0].iov_len -= skipped;
    const ssize_t done = HostFiles().pwritev(fd, vectors.data(), static_cast<int>(n),
                                             static_cast<off_t>(offset + next * kBlockSize + skipped));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    const std::size_t total = skipped + static_cast<std::size_t>(done);
    next += total / kBlockSize;
    skipped = total % kBlockSize;
  }
  return true;
}

// A write that the disk could not take whole leaves no partial tail behind:
// the file goes back to its former length.
void UndoPartialWrite(BlockFile& file, std::uint64_t oldLength) {
  if (file.handle.IsOpen() && HostFiles().ftruncate(file.handle.fd, static_cast<off_t>(oldLength)) == 0)
    file.length = oldLength;
}

enum class OpenMode { Open, Create };

// The host path of a DOS name; the null device and the printers are opened
// here (true with status 0 and isNul or printer set). False with the status
// set when the name cannot be used.
bool ResolveDosName(BlockFile& file, std::string_view name, OpenMode mode, std::string& host) {
  file.name = std::string(name.substr(0, std::min(name.size(), kMaxFileNameLength)));
  DosName parsed;
  ParseResult parse = ParseDosName(file.name, parsed);
  if (DeviceErrorCancelled()) {
    file.status = kFileDeviceError;
    return false;
  }
  if (parse != ParseResult::Ok || parsed.base.empty() || parsed.base.front() == ' ') {
    file.status = kFileBadName;
    return false;
  }
  if (!HostPathFor(parsed, host)) {
    file.status = kFileBadName;
    return false;
  }
  if (parsed.isNul) {
    file.isNul = true;
    file.hostPath = host;
    file.status = kFileOk;
    return true;
  }
  if (parsed.printer != 0) {
    std::uint8_t failed = mode == OpenMode::Open ? kFileNotFound : kFileCannotWrite;
    if (module.printer.open == nullptr || !module.printer.open(parsed.printer)) {
      file.status = FailureStatus(failed);
      return false;
    }
    file.printer = parsed.printer;
    file.status = kFileOk;
    return true;
  }
  return true;
}

bool OpenHost(BlockFile& file, const std::string& host, OpenMode mode) {
  int fd = -1;
  for (;;) {
    if (mode == OpenMode::Create) {
      fd = HostFiles().open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
    } else {
      fd = HostFiles().open(host.c_str(), O_RDWR | O_CLOEXEC, 0);
      // A file that may only be read (the installed help file, a damaged
      // file to recover) opens for reading; a write to it is then met as a
      // write-protected disk.
      if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        const int refused = errno;
        fd = HostFiles().open(host.c_str(), O_RDONLY | O_CLOEXEC, 0);
        file.readOnly = fd >= 0;
        if (file.readOnly) file.readOnlyCause = refused;
      }
    }
    if (fd >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ENOTDIR || err == EISDIR || err == EACCES || IsFullDisk(err) ||
        !RetryAfterDeviceError(err, DeviceRequest::Other)) {
      NoteHostError(err);
      file.status = FailureStatus(mode == OpenMode::Open ? kFileNotFound : kFileCannotWrite);
      return false;
    }
  }
  FileHandle handle(fd);
  struct stat st {};
  if (HostFiles().fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    NoteHostError(S_ISDIR(st.st_mode) ? EISDIR : errno);
    file.status = mode == OpenMode::Open ? kFileNotFound : kFileCannotWrite;
    return false;
  }
  file.handle = std::move(handle);
  file.hostPath = host;
  file.length = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.status = kFileOk;
  return true;
}

// Opens or creates by the name as the naming in force reads it.
bool OpenOrCreate(BlockFile& file, std::string_view name, OpenMode mode) {
  CancelFrame frame;
  file.handle.Reset();
  file.locked = false;
  file.readOnly = false;
  file.readOnlyCause = 0;
  file.isNul = false;
  file.printer = 0;
  file.hostPath.clear();
  file.position = 0;
  file.length = 0;
  file.cuts = 0;
  file.changed = false;
  file.cutError = 0;
  file.written = 0;
  module.lastError = 0;
  std::string host;
  if (module.naming == FileNaming::HostPaths) {
    file.name = std::string(name);
    if (name.empty()) {
      file.status = kFileBadName;
      return false;
    }
    host = file.name;
  } else if (!ResolveDosName(file, name, mode, host)) {
    return false;
  } else if (file.isNul || file.printer != 0) {
    return true;
  }
  return OpenHost(file, host, mode);
}

// Repeats a failing OS request while the device-error prompt says retry.
// Returns false (errno kept in *err) when the request is to fail.
template <class Request>
bool WithDeviceRetry(Request&& request, DeviceRequest kind, int& err) {
  for (;;) {
    if (request()) return true;
    err = errno;
    if (err == EINTR) continue;
    if (IsFullDisk(err) || !RetryAfterDeviceError(err, kind)) {
      NoteHostError(err);
      return false;
    }
  }
}

// Before a write to a file opened for reading only: the write-protect
// device error, whose retry opens the file for writing again (the user may
// have made it writable). False when the write is to fail.
bool EnsureWritable(BlockFile& file) {
  while (file.readOnly) {
    if (!RetryAfterDeviceError(EROFS, DeviceRequest::Write)) {
      NoteHostError(file.readOnlyCause != 0 ? file.readOnlyCause : EROFS);
      return false;
    }
    int fd = HostFiles().open(file.hostPath.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      file.handle.Reset(fd);
      file.readOnly = false;
    }
  }
  return true;
}

}  // namespace

std::uint32_t BlockCount(const BlockFile& file) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(file.length / kBlockSize, UINT32_MAX));
}

bool OpenBlockFile(BlockFile& file, std::string_view name) {
  return OpenOrCreate(file, name, OpenMode::Open);
}

bool CreateBlockFile(BlockFile& file, std::string_view name) {
  return OpenOrCreate(file, name, OpenMode::Create);
}

bool CloseBlockFile(BlockFile& file) {
  if (file.printer != 0 && module.printer.close != nullptr) module.printer.close(file.printer);
  file.printer = 0;
  file.locked = false;  // the close releases the lock
  if (!file.handle.IsOpen()) return true;
  // The descriptor is released whatever close says; it is never closed
  // twice (another thread's open may have taken its number meanwhile).
  const int fd = file.handle.fd;
  file.handle.fd = -1;
  // EINTR: Linux has released the descriptor and the data stay with the
  // system, as after a clean close.
  if (HostFiles().close(fd) == 0 || errno == EINTR) return true;
  NoteHostError(errno);
  file.status = kFileCannotWrite;
  if (file.changed) ++module.counters.failedCloses;
  return false;
}

bool LockBlockFile(BlockFile& file) {
  if (file.locked) return true;
  if (!file.handle.IsOpen()) {
    NoteHostError(EBADF);
    return false;
  }
  int r;
  do r = HostFiles().flock(file.handle.fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    NoteHostError(errno);
    return false;
  }
  file.locked = true;
  return true;
}

void UnlockBlockFile(BlockFile& file) {
  if (file.locked && file.handle.IsOpen()) HostFiles().flock(file.handle.fd, LOCK_UN);
  file.locked = false;
}

bool ReadBlock(BlockFile& file, std::uint32_t block, std::span<std::uint8_t, kBlockSize> buffer) {
  CancelFrame frame;
  ++module.counters.blockReads;
  if (block == 0 || file.isNul || file.printer != 0 || !file.handle.IsOpen()) {
    NoteHostError(0);
    file.status = kFileCannotWrite;
    return false;
  }
  std::uint64_t offset = static_cast<std::uint64_t>(block - 1) * kBlockSize;
  long long got = 0;
  int err = 0;
  bool ok = WithDeviceRetry(
      [&] {
        got = ReadAll(file.handle.fd, buffer.data(), kBlockSize, offset);
        return got >= 0;
      },
      DeviceRequest::Read, err);
  if (!ok) {
    file.status = FailureStatus(kFileCannotWrite);
    return false;
  }
  file.status = got == static_cast<long long>(kBlockSize) ? kFileOk : kFileCannotWrite;
  if (file.status != kFileOk) NoteHostError(0);  // a short final block: no system error
  return file.status == kFileOk;
}

bool WriteBlock(BlockFile& file, std::uint32_t block,
                std::span<const std::uint8_t, kBlockSize> buffer) {
  CancelFrame frame;
  ++module.counters.blockWrites;
  if (block == 0 || file.printer != 0) {
    NoteHostError(0);
    file.status = kFileCannotWrite;
    return false;
  }
  std::uint64_t offset = static_cast<std::uint64_t>(block - 1) * kBlockSize;
  std::uint64_t end = offset + kBlockSize;
  if (file.isNul) {
    file.length = std::max(file.length, end);
    file.status = kFileOk;
    return true;
  }
  if (!file.handle.IsOpen() || !EnsureWritable(file)) {
    file.status = FailureStatus(kFileCannotWrite);
    return false;
  }
  file.changed = true;
  std::uint64_t oldLength = file.length;
  int err = 0;
  bool ok = WithDeviceRetry(
      [&] { return WriteAll(file.handle.fd, buffer.data(), kBlockSize, offset) >= 0; },
      DeviceRequest::Write, err);
  if (!ok) {
    if (end > oldLength) UndoPartialWrite(file, oldLength);
    file.status = FailureStatus(kFileCannotWrite);
    return false;
  }
  file.length = std::max(file.length, end);
  file.status = kFileOk;
  return true;
}

bool ExtendBlockFile(BlockFile& file, std::uint32_t blocks) {
  CancelFrame frame;
  const std::uint64_t end = static_cast<std::uint64_t>(blocks) * kBlockSize;
  if (end <= file.length) {
    file.status = kFileOk;
    return true;
  }
  if (file.printer != 0) {
    NoteHostError(0);
    file.status = kFileCannotWrite;
    return false;
  }
  if (file.isNul) {
    file.length = end;
    file.status = kFileOk;
    return true;
  }
  if (!file.handle.IsOpen() || !EnsureWritable(file)) {
    file.status = FailureStatus(kFileCannotWrite);
    return false;
  }
  // Zeros from one static piece, written for real so that the room is taken
  // now: a full disk is met here, not by a later write-back.
  static const std::array<std::uint8_t, std::size_t{1} << 20> kZeros{};
  file.changed = true;
  const std::uint64_t oldLength = file.length;
  while (file.length < end) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), end - file.length));
    const std::uint64_t at = file.length;
    int err = 0;
    const bool ok = WithDeviceRetry([&] { return WriteAll(file.handle.fd, kZeros.data(), size, at) >= 0; },
                                    DeviceRequest::Write, err);
    if (!ok) {
      UndoPartialWrite(file, oldLength);
      file.status = FailureStatus(kFileCannotWrite);
      return false;
    }
    file.length = at + size;
  }
  file.status = kFileOk;
  return true;
}

bool WriteBlockRun(BlockFile& file, std::uint32_t first,
                   std::span<const std::uint8_t* const> blocks) {
  if (blocks.empty()) {
    file.status = kFileOk;
    return true;
  }
  const std::uint64_t offset = static_cast<std::uint64_t>(first - 1) * kBlockSize;
  const std::uint64_t end = offset + blocks.size() * kBlockSize;
  // In one piece only where nothing but the bytes can differ from writing
  // block by block: a writable regular file, inside its length.
  const bool whole = first != 0 && !file.isNul && file.printer == 0 && file.handle.IsOpen() &&
                     !file.readOnly && end <= file.length;
  if (whole) {
    CancelFrame frame;
    file.changed = true;
    if (WriteBlocksAt(file.handle.fd, blocks, offset)) {
      module.counters.blockWrites += blocks.size();
      file.status = kFileOk;
      return true;
    }
  }
  bool all = true;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::span<const std::uint8_t, kBlockSize> block(blocks[i], kBlockSize);
    all = WriteBlock(file, first + static_cast<std::uint32_t>(i), block) && all;
  }
  return all;
}

bool WriteBlocksInPlace(const BlockFile& file, std::uint32_t first, std::span<const std::uint8_t* const> blocks) {
  if (first == 0 || !file.handle.IsOpen()) {
    errno = EBADF;
    return false;
  }
  return WriteBlocksAt(file.handle.fd, blocks, static_cast<std::uint64_t>(first - 1) * kBlockSize);
}

std::uint32_t ReadBlocksAhead(BlockFile& file, std::uint32_t first, std::span<std::uint8_t> into) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  if (first == 0 || file.isNul || file.printer != 0 || !file.handle.IsOpen()) return 0;
  const std::uint64_t offset = static_cast<std::uint64_t>(first - 1) * kBlockSize;
  const std::size_t wanted = into.size() / kBlockSize * kBlockSize;
  std::size_t done = 0;
  while (done < wanted) {
    const std::size_t size = std::min(kChunk, wanted - done);
    const long long got = ReadAll(file.handle.fd, into.data() + done, size, offset + done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < size) break;
  }
  const auto blocks = static_cast<std::uint32_t>(done / kBlockSize);
  module.counters.blockReads += blocks;
  return blocks;
}

bool ReadBytes(BlockFile& file, std::size_t count, LString& text) {
  CancelFrame frame;
  count = std::min({count, text.capacity, std::size_t{255}});
  StrAssign(text, "");
  if (count == 0 || file.isNul || file.printer != 0 || !file.handle.IsOpen()) {
    file.status = kFileDeviceError;
    return false;
  }
  std::string bytes(count, '\0');
  long long got = 0;
  int err = 0;
  bool ok = WithDeviceRetry(
      [&] {
        got = ReadAll(file.handle.fd, reinterpret_cast<std::uint8_t*>(bytes.data()), count,
                      file.position);
        return got >= 0;
      },
      DeviceRequest::Read, err);
  if (!ok || got == 0) {
    file.status = kFileDeviceError;
    return false;
  }
  bytes.resize(static_cast<std::size_t>(got));
  file.position += static_cast<std::uint64_t>(got);
  StrAssign(text, bytes);
  file.status = kFileOk;
  return true;
}

void SetBytePosition(BlockFile& file, std::uint32_t offset) { file.position = offset; }

bool WriteBytes(BlockFile& file, std::string_view bytes) {
  CancelFrame frame;
  if (bytes.empty()) {
    file.status = kFileOk;
    return true;
  }
  if (file.printer != 0) {
    bool ok = module.printer.write != nullptr && module.printer.write(file.printer, bytes);
    file.status = ok ? kFileOk : FailureStatus(kFileCannotWrite);
    return ok;
  }
  if (file.isNul) {
    file.position += bytes.size();
    file.status = kFileOk;
    return true;
  }
  if (!file.handle.IsOpen() || !EnsureWritable(file)) {
    file.status = FailureStatus(kFileCannotWrite);
    return false;
  }
  file.changed = true;
  int err = 0;
  bool ok = WithDeviceRetry(
      [&] {
        return WriteAll(file.handle.fd, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        bytes.size(), file.position) >= 0;
      },
      DeviceRequest::Write, err);
  if (!ok) {
    file.status = FailureStatus(kFileCannotWrite);
    return false;
  }
  file.position += bytes.size();
  file.length = std::max(file.length, file.position);
  file.status = kFileOk;
  return true;
}

bool SetBlockCount(BlockFile& file, std::uint32_t blocks) {
  CancelFrame frame;
  ++file.cuts;  // counted even when it fails: the length may have changed
  std::uint64_t length = static_cast<std::uint64_t>(blocks) * kBlockSize;
  if (file.isNul) {
    file.length = length;
    file.status = kFileOk;
    return true;
  }
  int err = 0;
  if (!file.handle.IsOpen() || file.printer != 0) {
    NoteHostError(EBADF);
    err = EBADF;
  }
  file.changed = true;
  const bool ok =
      err == 0 && EnsureWritable(file) &&
      WithDeviceRetry([&] { return HostFiles().ftruncate(file.handle.fd, static_cast<off_t>(length)) == 0; },
                      DeviceRequest::Write, err);
  if (!ok) {
    file.status = FailureStatus(kFileCannotWrite);
    file.cutError = LastHostError() != 0 ? LastHostError() : EIO;
    file.written = 1;
    ++module.counters.failedCuts;
    return false;
  }
  file.cutError = 0;
  file.length = length;
  file.status = kFileOk;
  return true;
}

bool CommitBlockFile(BlockFile& file) {
  CancelFrame frame;
  if (file.isNul || file.printer != 0 || !file.handle.IsOpen()) return true;
  int failure = 0;
  if (HostFiles().fsync(file.handle.fd) != 0) failure = errno;
  // The directory entry (the file's length) is made durable with its
  // directory; tried even when the file's own fsync failed.
  const std::string dir = DirectoryOf(file.hostPath);
  // A file system that cannot sync a directory (EINVAL) keeps its entries
  // with the file's own fsync.
  if (HostFiles().fsyncDirectory(dir.c_str()) != 0 && errno != EINVAL && failure == 0) failure = errno;
  if (failure == 0) failure = std::exchange(file.cutError, 0);
  if (failure == 0) return true;
  NoteHostError(failure);
  file.status = kFileCannotWrite;
  ++module.counters.failedCommits;
  return false;
}

void SetPrinterHooks(PrinterHooks hooks) { module.printer = hooks; }

const BlockFileCounters& BlockFileStats() { return module.counters; }

void SetFileNaming(FileNaming naming) { module.naming = naming; }
FileNaming CurrentFileNaming() { return module.naming; }

int LastHostError() { return module.lastError; }

void ResetBlockFiles() {
  module.counters = BlockFileCounters{};
  module.naming = FileNaming::Dos;
  module.lastError = 0;
}
