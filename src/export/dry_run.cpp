/*
 * Lets a Compress run in full while its writes land in memory. DryRunScope swaps the table of host
 * file calls; DryOpen then loads each file into an image, and reads, writes and size changes work
 * on that image until the descriptor is closed. Descriptors without an image go through to the
 * saved table. The state is one global, so scopes must not nest: the inner one would save the dry
 * table as the real one, and the calls would recurse.
 */
#include "export/dry_run.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "base/errors.h"
#include "platform/host_files.h"
#include "storage/block_cache.h"
#include "storage/file_pointers.h"

namespace {

struct DryRunState {
  bool active = false;
  HostFileCalls saved;                               // the table in force before
  std::map<int, std::vector<std::uint8_t>> images;  // by descriptor: the file's bytes
};
DryRunState dry;

// The pointer stays valid while other files are opened, as map nodes do not move; closing this
// descriptor ends it.
std::vector<std::uint8_t>* ImageOf(int fd) {
  auto it = dry.images.find(fd);
  return it == dry.images.end() ? nullptr : &it->second;
}

// Fails as a read-only file system would, so callers take their ordinary error path.
int Refuse() {
  errno = EROFS;
  return -1;
}

int DryOpen(const char* path, int flags, mode_t mode) {
  if ((flags & (O_CREAT | O_TRUNC)) != 0) return Refuse();
  // Whatever access was asked for, the real descriptor is read-only; the caller's writes succeed
  // against the image instead.
  const int fd = dry.saved.open(path, (flags & ~O_ACCMODE) | O_RDONLY, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (dry.saved.fstat(fd, &st) != 0) {
    // Saved because the close may overwrite errno.
    const int e = errno;
    dry.saved.close(fd);
    errno = e;
    return -1;
  }
  std::vector<std::uint8_t> image;
  if (S_ISREG(st.st_mode)) {
    image.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // pread may deliver less than asked, hence the loop. A 0 before the expected size means the
    // file became shorter meanwhile; it is reported as EIO rather than leaving zeros in the image.
    while (done < image.size()) {
      const ssize_t n = dry.saved.pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = n < 0 ? errno : EIO;
        dry.saved.close(fd);
        errno = e;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  dry.images[fd] = std::move(image);
  return fd;
}

ssize_t DryPread(int fd, void* data, std::size_t size, off_t offset) {
  std::vector<std::uint8_t>* image = ImageOf(fd);
  if (image == nullptr) return dry.saved.pread(fd, data, size, offset);
  if (offset < 0) return Refuse();
  const auto at = static_cast<std::size_t>(offset);
  if (at >= image->size()) return 0;
  // Short read at the end, as from a real file: 512 bytes asked at offset 900 of a 1000-byte image
  // give 100.
  const std::size_t n = std::min(size, image->size() - at);
  std::memcpy(data, image->data() + at, n);
  return static_cast<ssize_t>(n);
}

ssize_t PutBytes(std::vector<std::uint8_t>& image, const void* data, std::size_t size, off_t offset) {
  if (offset < 0) return Refuse();
  const auto at = static_cast<std::size_t>(offset);
  // A write past the end grows the image and zeroes the gap: 512 bytes at offset 2048 of a
  // 1024-byte image make it 2560 long, with zeros from 1024 to 2047.
  if (image.size() < at + size) image.resize(at + size, 0);
  if (size > 0) std::memcpy(image.data() + at, data, size);
  return static_cast<ssize_t>(size);
}

ssize_t DryPwrite(int fd, const void* data, std::size_t size, off_t offset) {
  std::vector<std::uint8_t>* image = ImageOf(fd);
  if (image == nullptr) return dry.saved.pwrite(fd, data, size, offset);
  return PutBytes(*image, data, size, offset);
}

ssize_t DryPwritev(int fd, const iovec* vectors, int count, off_t offset) {
  std::vector<std::uint8_t>* image = ImageOf(fd);
  if (image == nullptr) return dry.saved.pwritev(fd, vectors, count, offset);
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    // Each vector goes right behind the one before it, so `total` serves both as the running
    // offset and as the result.
    if (PutBytes(*image, vectors[i].iov_base, vectors[i].iov_len, offset + total) < 0) return -1;
    total += static_cast<ssize_t>(vectors[i].iov_len);
  }
  return total;
}

ssize_t DryWrite(int fd, const void* data, std::size_t size) {
  // An image keeps no file position, so a write without an offset has no place to go and is
  // refused.
  if (ImageOf(fd) != nullptr) return Refuse();
  return dry.saved.write(fd, data, size);
}

int DryFtruncate(int fd, off_t length) {
  std::vector<std::uint8_t>* image = ImageOf(fd);
  if (image == nullptr) return dry.saved.ftruncate(fd, length);
  if (length < 0) return Refuse();
  image->resize(static_cast<std::size_t>(length), 0);
  return 0;
}

int DryFsync(int fd) { return ImageOf(fd) != nullptr ? 0 : dry.saved.fsync(fd); }
int DryFsyncDirectory(const char*) { return 0; }

int DryFstat(int fd, struct stat* st) {
  // The real call fills in all other fields; only the size is replaced, so that growth and
  // truncation in memory are visible to the caller.
  const int r = dry.saved.fstat(fd, st);
  if (r == 0)
    if (std::vector<std::uint8_t>* image = ImageOf(fd)) st->st_size = static_cast<off_t>(image->size());
  return r;
}

int DryClose(int fd) {
  // Forgotten before the close, after which the system may give the same number to another file.
  dry.images.erase(fd);
  return dry.saved.close(fd);
}

int DryRename(const char*, const char*) { return Refuse(); }
int DryUnlink(const char*) { return Refuse(); }
// Locks are taken on the real descriptor, so the run still meets locks held by others.
int DryFlock(int fd, int operation) { return dry.saved.flock(fd, operation); }

// Filled by position: the order must match the members of HostFileCalls.
constexpr HostFileCalls kDryTable{&DryOpen,  &DryPread,         &DryPwrite, &DryPwritev, &DryWrite,  &DryFtruncate,
                                  &DryFsync, &DryFsyncDirectory, &DryFstat,  &DryClose,   &DryRename, &DryUnlink, &DryFlock};

}  // namespace

DryRunScope::DryRunScope() {
  // The table in force is saved before the swap; every pass-through call depends on it.
  dry.saved = HostFiles();
  dry.active = true;
  SetHostFileCalls(kDryTable);
}

DryRunScope::~DryRunScope() {
  SetHostFileCalls(dry.saved);
  dry.active = false;
  // Descriptors the run left open stay readable only; their images go.
  dry.images.clear();
}

void ResetDryRun() {
  // The saved table is valid only while a scope is active; otherwise it is empty and must not be
  // installed.
  if (dry.active) SetHostFileCalls(dry.saved);
  dry = DryRunState{};
}

bool CompressDryRun(int fp, std::string_view name, CompressStats& stats, std::string& error) {
  // Declared before the open, so that the file gets an image and the real table returns on every
  // way out, exceptions included.
  DryRunScope scope;
  if (!DbOpen(fp, name)) {
    const int code = LastFileError();
    error = code >= kFileBadName ? std::string(FileErrorMessages(code)) : "The file could not be read.";
    return false;
  }
  try {
    // Its writes reach only memory: no journal is kept.
    stats = CompressOpenFile(fp, {}, CompressJournal::None);
  } catch (...) {
    // The changed blocks of the run are dropped, not written anywhere.
    CacheForgetFile(FileOf(fp));
    // Only after the cache has forgotten the file, which is looked up through this pointer.
    ReleaseFilePointer(fp);
    throw;
  }
  if (!stats.Done()) {
    error = "The file could not be read.";
    return false;
  }
  return true;
}
