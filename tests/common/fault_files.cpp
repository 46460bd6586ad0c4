/*
 * Routes the engine's file calls through a table that lets each go down, fail or do nothing. The
 * functions of the table have no object of their own, so they find their layer through `active`.
 * Those that can fail by kind ask Judge through Pass, which turns the verdict into a return value;
 * Open looks only at Killed, and Close asks JudgeClose.
 */
#include "common/fault_files.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

namespace qbx_test {
namespace {

// The layer whose table is in force (the innermost one).
FaultFiles* active = nullptr;

// Judges a call of `kind`: true when it is to go to the table below; else
// `result` is what the call returns (a failure with errno set, or the
// success of a call that reaches nothing).
template <class T>
bool Pass(HostCall kind, T& result, T success) {
  switch (active->Judge(kind)) {
    case FaultFiles::Verdict::Pass:
      return true;
    case FaultFiles::Verdict::Fail:
      result = -1;
      return false;
    case FaultFiles::Verdict::Skip:
      result = success;
      return false;
  }
  return true;
}

int Open(const char* path, int flags, mode_t mode) {
  const HostFileCalls& below = active->Below();
  if (!active->Killed() || (flags & (O_CREAT | O_TRUNC)) == 0) return below.open(path, flags, mode);
  // A file the dead program would have made or emptied stays as it is on
  // the disk; the program goes on with an empty one in memory.
  if ((flags & O_TRUNC) == 0) {
    const int fd = below.open(path, flags & ~O_CREAT, mode);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  // Later writes and truncates on this descriptor are skipped like the others, so it stays empty
  // and reads meet the end of file.
  return ::memfd_create("qbx-killed", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0u);
}

ssize_t Pread(int fd, void* data, std::size_t size, off_t offset) {
  ssize_t result = 0;
  return Pass(HostCall::Read, result, ssize_t{0}) ? active->Below().pread(fd, data, size, offset) : result;
}

ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  ssize_t result = 0;
  return Pass(HostCall::Write, result, static_cast<ssize_t>(size)) ? active->Below().pwrite(fd, data, size, offset)
                                                                   : result;
}

ssize_t Pwritev(int fd, const iovec* vectors, int count, off_t offset) {
  // A skipped call must report the full length, or the caller would take it for a short write: two
  // vectors of 512 bytes give 1024.
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) size += vectors[i].iov_len;
  ssize_t result = 0;
  return Pass(HostCall::Write, result, static_cast<ssize_t>(size))
             ? active->Below().pwritev(fd, vectors, count, offset)
             : result;
}

ssize_t Write(int fd, const void* data, std::size_t size) {
  ssize_t result = 0;
  return Pass(HostCall::Write, result, static_cast<ssize_t>(size)) ? active->Below().write(fd, data, size) : result;
}

int Ftruncate(int fd, off_t length) {
  int result = 0;
  return Pass(HostCall::Truncate, result, 0) ? active->Below().ftruncate(fd, length) : result;
}

int Fsync(int fd) {
  int result = 0;
  return Pass(HostCall::Fsync, result, 0) ? active->Below().fsync(fd) : result;
}

int FsyncDirectory(const char* path) {
  int result = 0;
  return Pass(HostCall::Fsync, result, 0) ? active->Below().fsyncDirectory(path) : result;
}

int Fstat(int fd, struct stat* st) { return active->Below().fstat(fd, st); }
int Close(int fd) {
  // The descriptor is closed whatever the verdict, so none leaks. A real failure keeps its own
  // errno; the rule's is set last, after the close below.
  const int err = active->JudgeClose();
  const int result = active->Below().close(fd);
  if (err == 0 || result != 0) return result;
  errno = err;
  return -1;
}
int Flock(int fd, int operation) { return active->Below().flock(fd, operation); }

int Rename(const char* from, const char* to) {
  int result = 0;
  return Pass(HostCall::Rename, result, 0) ? active->Below().rename(from, to) : result;
}

int Unlink(const char* path) {
  int result = 0;
  return Pass(HostCall::Unlink, result, 0) ? active->Below().unlink(path) : result;
}

// Matched by position with the members of HostFileCalls. Fsync and Close share a signature, so
// swapping them would still compile.
constexpr HostFileCalls kFaultCalls{
    Open, Pread, Pwrite, Pwritev, Write, Ftruncate, Fsync, FsyncDirectory, Fstat, Close, Rename, Unlink, Flock,
};

}  // namespace

FaultFiles::FaultFiles() : below_(HostFiles()), outer_(active) {
  // Set before the table is installed, because its functions use `active` without a null check.
  active = this;
  SetHostFileCalls(kFaultCalls);
}

FaultFiles::~FaultFiles() {
  active = outer_;
  SetHostFileCalls(below_);
}

// `k` counts from the making of the layer, not from here: after five writes, a single failure at k
// = 3 never comes.
void FaultFiles::Fail(HostCall kind, int k, int err, int count) { rules_.push_back({kind, k, count, err}); }

void FaultFiles::FailClose(int k, int err, int count) { closeRules_.push_back({HostCall::Write, k, count, err}); }

void FaultFiles::KillAfter(int k) { killAfter_ = k; }

int FaultFiles::JudgeClose() {
  std::lock_guard lock(mutex_);
  const int n = ++closes_;
  for (const Rule& r : closeRules_)
    if (n >= r.first && (r.count == kAllLater || n < r.first + r.count)) return r.err;
  return 0;
}

FaultFiles::Verdict FaultFiles::Judge(HostCall kind) {
  std::lock_guard lock(mutex_);
  // Read before this call is counted, so with KillAfter(2) calls 1 and 2 see 0 and 1 and still
  // pass, and call 3 is the first stopped.
  const bool killed = Killed();
  ++allCalls_;
  const int n = ++calls_[Index(kind)];
  if (killed) return kind == HostCall::Read ? Verdict::Pass : Verdict::Skip;
  for (const Rule& r : rules_) {
    // With first 3 and count 2, calls 3 and 4 fail and 5 passes. Where rules overlap, the one
    // added first gives the errno.
    if (r.kind == kind && n >= r.first && (r.count == kAllLater || n < r.first + r.count)) {
      ++failures_[Index(kind)];
      errno = r.err;
      return Verdict::Fail;
    }
  }
  return Verdict::Pass;
}

}  // namespace qbx_test
