// HOST FILES: the calls the program makes on host files, behind one table.
//
// Every open, positioned read and write, truncate, fsync, fstat, close,
// rename, unlink and advisory lock (flock) of a host file goes through the table in force, so that
// a test can put a table of its own in front of the OS (to fail a chosen
// call, or to stop all I/O as a crash would). The default table calls the
// OS. Each entry keeps the OS call's contract: the same arguments, the same
// result, errno set on failure, EINTR passed back to the caller.
//
// fsyncDirectory(path) makes the entries of the directory `path` durable
// (open it, fsync it, close it): 0, or -1 with errno set.
// write is the one sequential write, for devices that cannot be positioned
// (a printer port).
//
// FileHandle holds an OS file descriptor and closes it through the table
// when it goes away. FileMapping holds a private read-only mapping of an
// open file and unmaps it when it goes away (mmap is no call of the table:
// it neither writes nor fails the way a read does, and what it shows is the
// file as the table's reads would find it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

struct HostFileCalls {
  int (*open)(const char* path, int flags, mode_t mode) = nullptr;
  ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset) = nullptr;
  ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset) = nullptr;
  ssize_t (*pwritev)(int fd, const iovec* vectors, int count, off_t offset) = nullptr;
  ssize_t (*write)(int fd, const void* data, std::size_t size) = nullptr;
  int (*ftruncate)(int fd, off_t length) = nullptr;
  int (*fsync)(int fd) = nullptr;
  int (*fsyncDirectory)(const char* path) = nullptr;
  int (*fstat)(int fd, struct stat* st) = nullptr;
  int (*close)(int fd) = nullptr;
  int (*rename)(const char* from, const char* to) = nullptr;
  int (*unlink)(const char* path) = nullptr;
  int (*flock)(int fd, int operation) = nullptr;
};

// The table that calls the OS.
const HostFileCalls& OsHostFileCalls();
// The table in force.
const HostFileCalls& HostFiles();
// REQUIRES every entry set. In force until the next call or reset.
void SetHostFileCalls(const HostFileCalls& table);
// The OS table in force again.
void ResetHostFiles();

// Positioned transfers of all `size` bytes through the table, EINTR tried
// again. PreadAll: the bytes read (fewer at the end of the file), or -1 with
// errno set. PwriteAll: true when all were written; false with errno set (a
// write that moves nothing is ENOSPC).
long long PreadAll(int fd, void* data, std::size_t size, off_t offset);
bool PwriteAll(int fd, const void* data, std::size_t size, off_t offset);
// fsync through the table, EINTR tried again: 0, or -1 with errno set.
int FsyncRetrying(int fd);
// Asks the system to begin writing bytes offset .. offset + length of the
// file to its disk now, without waiting, so that a later fsync has less
// left to wait for. A hint and no call of the table: it changes nothing a
// read finds, and whether it worked is never known nor needed (the fsync
// that must follow is what makes the bytes durable and reports a failure).
void StartWriteback(int fd, off_t offset, off_t length);
// The directory a path lies in: "." for a bare name, "/" for one in the root.
std::string DirectoryOf(std::string_view path);

// An OS file descriptor, closed when the holder goes away.
struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(FileHandle&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  void Reset(int f = -1);
  bool IsOpen() const { return fd >= 0; }
};

// The first `size` bytes of an open file as memory, read-only and private:
// the bytes of a file about to be read whole, without a copy into fresh
// memory. With `populate` its pages are filled at once from the file
// (MAP_POPULATE); without, each is filled when first touched, and a pass
// that reads the file in order hands back what lies behind it (DropPages),
// so that the mapping holds only a window of the file in memory. Bytes past
// the file's end, should it be cut meanwhile, must never be touched.
struct FileMapping {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  FileMapping() = default;
  FileMapping(FileMapping&& other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
  }
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { Release(); }
  // False (errno set, nothing mapped) when the file cannot be mapped.
  bool Map(int fd, std::size_t bytes, bool populate = true);
  // The pages of bytes offset .. offset + length leave memory (their file
  // stays as it is; a later touch reads them again). Whole pages only.
  void DropPages(std::size_t offset, std::size_t length) const;
  void Release();
  bool IsMapped() const { return data != nullptr; }
};
