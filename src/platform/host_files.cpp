#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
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

int OsFsyncDirectory(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = ::fsync(fd);
  ::close(fd);
  return result;
}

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
