/*
 * Sends host file operations through one process-wide table of function pointers, which starts as
 * plain forwards to the OS and can be swapped at run time. The transfer and fsync helpers and the
 * closing of a FileHandle look the table up at each call, so a swap takes effect even for
 * descriptors already open. Mapping, page dropping and early writeback go straight to the system.
 * Failures come back as results with the reason in errno.
 */
#include "platform/host_files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace {

int OsOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t OsPread(int fd, void* data, std::size_t size, off_t offset) { return ::pread(fd, data, size, offset); }
ssize_t OsPwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
ssize_t OsPwritev(int fd, const iovec* vectors, int count, off_t offset) {
  return ::pwritev(fd, vectors, count, offset);
}
ssize_t OsWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int OsFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int OsFsync(int fd) { return ::fsync(fd); }
int OsFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int OsClose(int fd) { return ::close(fd); }
int OsRename(const char* from, const char* to) { return std::rename(from, to); }
int OsUnlink(const char* path) { return ::unlink(path); }
int OsFlock(int fd, int operation) { return ::flock(fd, operation); }

// Calls the OS directly for all three steps, so a replacement table sees a directory sync as one
// entry, not as an open, fsync and close of its own.
int OsFsyncDirectory(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = ::fsync(fd);
  ::close(fd);
  return result;
}

// Filled by position: the order must match the fields of HostFileCalls. Entries of the same
// signature, such as fsync and close, could be exchanged without a compile error.
constexpr HostFileCalls kOsCalls{
    OsOpen, OsPread, OsPwrite, OsPwritev, OsWrite, OsFtruncate, OsFsync, OsFsyncDirectory,
    OsFstat, OsClose, OsRename, OsUnlink, OsFlock,
};

struct HostFilesState {
  HostFileCalls calls = kOsCalls;
};
HostFilesState state;

}  // namespace

const HostFileCalls& OsHostFileCalls() { return kOsCalls; }
const HostFileCalls& HostFiles() { return state.calls; }
void SetHostFileCalls(const HostFileCalls& table) { state.calls = table; }
void ResetHostFiles() { state = HostFilesState{}; }

long long PreadAll(int fd, void* data, std::size_t size, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // A short read moves both buffer and file position: if 6 of 10 bytes arrive, the next call
    // asks for 4 at offset + 6.
    const ssize_t n = HostFiles().pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

bool PwriteAll(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = HostFiles().pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A zero result sets no errno, so one is supplied here; trying again instead could loop
      // forever.
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int FsyncRetrying(int fd) {
  int r;
  do r = HostFiles().fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

void StartWriteback(int fd, off_t offset, off_t length) {
  // A length of 0 would mean "through the end of the file" to sync_file_range, so an empty range
  // is stopped here.
  if (fd >= 0 && length > 0) ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

std::string DirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Without this case "/a" would give an empty string.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Reset(other.fd);
    other.fd = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { Reset(); }

void FileHandle::Reset(int f) {
  if (fd >= 0) HostFiles().close(fd);
  fd = f;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Release();
    data = other.data;
    size = other.size;
    other.data = nullptr;
    other.size = 0;
  }
  return *this;
}

bool FileMapping::Map(int fd, std::size_t bytes, bool populate) {
  // The old mapping goes first, so a failed Map leaves the object empty.
  Release();
  if (bytes == 0) {
    errno = EINVAL;
    return false;
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) return false;
  data = static_cast<const unsigned char*>(p);
  size = bytes;
  return true;
}

void FileMapping::DropPages(std::size_t offset, std::size_t length) const {
  if (data == nullptr || offset >= size) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The mapping's last page may be partly past `size`: it goes with the end.
  const std::size_t from = (offset + page - 1) / page * page;
  // With 4096-byte pages and size 10000, offset 100 and length 9000 drop only bytes 4096 to 8191;
  // length 9900 reaches the end and drops the partial last page too.
  const std::size_t to = offset + length >= size ? size : (offset + length) / page * page;
  if (to > from) ::madvise(const_cast<unsigned char*>(data) + from, to - from, MADV_DONTNEED);
}

void FileMapping::Release() {
  if (data != nullptr) ::munmap(const_cast<unsigned char*>(data), size);
  data = nullptr;
  size = 0;
}
