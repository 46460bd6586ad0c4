#include "storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/format.h"

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'B', 'X', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kBlockTag = 0x4B434C42;   // "BLCK"
constexpr std::uint32_t kCommitTag = 0x454E4F44;  // "DONE"
constexpr std::size_t kHeaderChecked = 48;        // bytes covered by the header's checksum
constexpr std::size_t kRecordChecked = kJournalRecordSize - 8;
constexpr std::size_t kRecordsPerWrite = 256;     // records gathered into one write
constexpr mode_t kJournalMode = 0600;

struct JournalModule {
  int lastError = 0;
};
JournalModule module;

void PutLe(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t GetLe(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// FNV-1a, 64 bits, seeded so that a record is tied to its header.
std::uint64_t Check(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

bool WriteAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  return PwriteAll(fd, data, size, static_cast<off_t>(offset));
}

// Bytes read (fewer at the end of the file), or -1 with errno set.
long long ReadAllAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  return PreadAll(fd, data, size, static_cast<off_t>(offset));
}

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

bool IdentityOf(int fd, Identity& id) {
  struct stat st {};
  if (HostFiles().fstat(fd, &st) != 0) return false;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

struct Header {
  std::uint32_t records = 0;
  std::uint64_t length = 0;
  Identity id;
  std::uint64_t check = 0;
};

std::array<std::uint8_t, kJournalHeaderSize> EncodeHeader(Header& h) {
  std::array<std::uint8_t, kJournalHeaderSize> b{};
  std::copy(kMagic.begin(), kMagic.end(), b.begin());
  PutLe(&b[8], kVersion, 4);
  PutLe(&b[12], h.records, 4);
  PutLe(&b[16], h.length, 8);
  PutLe(&b[24], h.id.device, 8);
  PutLe(&b[32], h.id.inode, 8);
  h.check = Check(b.data(), kHeaderChecked, 0);
  PutLe(&b[kHeaderChecked], h.check, 8);
  return b;
}

bool DecodeHeader(const std::uint8_t* b, Header& h) {
  if (!std::equal(kMagic.begin(), kMagic.end(), b) || GetLe(&b[8], 4) != kVersion) return false;
  h.check = Check(b, kHeaderChecked, 0);
  if (GetLe(&b[kHeaderChecked], 8) != h.check) return false;
  h.records = static_cast<std::uint32_t>(GetLe(&b[12], 4));
  h.length = GetLe(&b[16], 8);
  h.id.device = GetLe(&b[24], 8);
  h.id.inode = GetLe(&b[32], 8);
  // The records a length needs: a header claiming other figures is not one
  // this program wrote.
  return h.records == (h.length + kBlockSize - 1) / kBlockSize && h.records <= kMaxBlockNumber + 1u;
}

void SealRecord(std::uint8_t* r, std::uint32_t block, std::uint32_t tag, std::uint64_t headerCheck) {
  PutLe(&r[0], block, 4);
  PutLe(&r[4], tag, 4);
  PutLe(&r[kRecordChecked], Check(r, kRecordChecked, headerCheck), 8);
}

bool RecordChecks(const std::uint8_t* r, std::uint64_t headerCheck) {
  return GetLe(&r[kRecordChecked], 8) == Check(r, kRecordChecked, headerCheck);
}

std::uint64_t RecordOffset(std::uint32_t index) {
  return kJournalHeaderSize + static_cast<std::uint64_t>(index) * kJournalRecordSize;
}

// The journal goes; its directory entry is made durable gone.
bool RemoveJournal(const std::string& path) {
  if (HostFiles().unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return HostFiles().fsyncDirectory(DirectoryOf(path).c_str()) == 0;
}

bool Fail(Journal& journal, int err) {
  journal.error = err;
  module.lastError = err;
  return false;
}

// Writes the saved blocks of a journal back into the database `fd`, up to
// the first record that does not check, then the original length.
bool ApplyRollBack(int fd, int journalFd, const Header& h) {
  std::vector<std::uint8_t> record(kJournalRecordSize);
  for (std::uint32_t i = 0; i < h.records; ++i) {
    const long long got = ReadAllAt(journalFd, record.data(), record.size(), RecordOffset(i));
    if (got < 0) return false;
    if (got != static_cast<long long>(record.size()) || !RecordChecks(record.data(), h.check) ||
        GetLe(&record[4], 4) != kBlockTag || GetLe(&record[0], 4) != i + 1u)
      break;  // a torn tail: the database was not written past the durable records
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * kBlockSize;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, h.length - offset));
    if (!WriteAllAt(fd, &record[8], size, offset)) return false;
  }
  if (HostFiles().ftruncate(fd, static_cast<off_t>(h.length)) != 0) return false;
  return FsyncRetrying(fd) == 0;
}

// True with `newLength` when record `records` is a checked commit mark.
bool Committed(int journalFd, const Header& h, std::uint64_t& newLength) {
  std::vector<std::uint8_t> record(kJournalRecordSize);
  if (ReadAllAt(journalFd, record.data(), record.size(), RecordOffset(h.records)) !=
      static_cast<long long>(record.size()))
    return false;
  if (!RecordChecks(record.data(), h.check) || GetLe(&record[4], 4) != kCommitTag || GetLe(&record[0], 4) != 0)
    return false;
  newLength = GetLe(&record[8], 8);
  return newLength <= h.length + static_cast<std::uint64_t>(kMaxBlockNumber) * kBlockSize;
}

}  // namespace

std::string JournalPath(std::string_view database) {
  std::string path(database);
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot > start) ext = path.substr(dot);
  std::string lower = ext;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!ext.empty() && lower != kJournalExtension) path.resize(dot);
  path += kJournalExtension;
  return path;
}

std::uint64_t JournalSize(std::uint64_t length) {
  const std::uint64_t records = (length + kBlockSize - 1) / kBlockSize;
  return kJournalHeaderSize + (records + 1) * kJournalRecordSize;
}

JournalStart JournalBegin(Journal& journal, BlockFile& file) {
  journal = Journal{};
  journal.path = JournalPath(file.hostPath);
  Header h;
  if (!IdentityOf(file.handle.fd, h.id)) {
    Fail(journal, errno);
    return JournalStart::Failed;
  }
  struct stat st {};
  if (HostFiles().fstat(file.handle.fd, &st) != 0) {
    Fail(journal, errno);
    return JournalStart::Failed;
  }
  h.length = static_cast<std::uint64_t>(st.st_size);
  h.records = static_cast<std::uint32_t>((h.length + kBlockSize - 1) / kBlockSize);
  if (h.records > kMaxBlockNumber + 1u) {
    Fail(journal, EFBIG);
    return JournalStart::Failed;
  }
  // Room for the whole journal, so that a full disk is known before the
  // database is touched (the writes below would find it too, later).
  struct statvfs fs {};
  if (::statvfs(DirectoryOf(journal.path).c_str(), &fs) == 0 &&
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < JournalSize(h.length)) {
    Fail(journal, ENOSPC);
    return JournalStart::NoRoom;
  }
  const int fd = HostFiles().open(journal.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kJournalMode);
  if (fd < 0) {
    const int err = errno;
    Fail(journal, err);
    return err == EEXIST ? JournalStart::Exists : JournalStart::Failed;
  }
  journal.handle.Reset(fd);

  const auto header = EncodeHeader(h);
  bool ok = WriteAllAt(fd, header.data(), header.size(), 0);
  std::vector<std::uint8_t> chunk;
  for (std::uint32_t i = 0; ok && i < h.records; i += kRecordsPerWrite) {
    const std::uint32_t n = std::min<std::uint32_t>(kRecordsPerWrite, h.records - i);
    chunk.assign(static_cast<std::size_t>(n) * kJournalRecordSize, 0);
    std::vector<std::uint8_t> original(static_cast<std::size_t>(n) * kBlockSize, 0);
    const long long got =
        ReadAllAt(file.handle.fd, original.data(), original.size(), static_cast<std::uint64_t>(i) * kBlockSize);
    if (got < 0) {
      ok = false;
      break;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint8_t* r = &chunk[static_cast<std::size_t>(k) * kJournalRecordSize];
      std::memcpy(&r[8], &original[static_cast<std::size_t>(k) * kBlockSize], kBlockSize);
      SealRecord(r, i + k + 1, kBlockTag, h.check);
    }
    ok = WriteAllAt(fd, chunk.data(), chunk.size(), RecordOffset(i));
  }
  ok = ok && FsyncRetrying(fd) == 0 && HostFiles().fsyncDirectory(DirectoryOf(journal.path).c_str()) == 0;
  if (!ok) {
    const int err = errno;
    journal.handle.Reset();
    HostFiles().unlink(journal.path.c_str());
    Fail(journal, err);
    return err == ENOSPC || err == EFBIG ? JournalStart::NoRoom : JournalStart::Failed;
  }
  journal.originalLength = h.length;
  journal.records = h.records;
  journal.headerCheck = h.check;
  journal.active = true;
  return JournalStart::Ok;
}

bool JournalComplete(Journal& journal, BlockFile& file, std::uint32_t blocks) {
  if (!journal.active) return Fail(journal, EINVAL);
  // The new file is durable already. Once the commit record has been asked
  // for, a failed write or fsync may still have left it on the disk, so a
  // roll-back now could meet a later open that finishes the cut over the old
  // contents: the journal is left as it is instead, and the next open finds
  // either no commit record (the old file) or a whole one (the new file).
  journal.active = false;
  std::vector<std::uint8_t> record(kJournalRecordSize, 0);
  const std::uint64_t newLength = static_cast<std::uint64_t>(blocks) * kBlockSize;
  PutLe(&record[8], newLength, 8);
  SealRecord(record.data(), 0, kCommitTag, journal.headerCheck);
  if (!WriteAllAt(journal.handle.fd, record.data(), record.size(), RecordOffset(journal.records)) ||
      FsyncRetrying(journal.handle.fd) != 0)
    return Fail(journal, errno);
  // From here the new file stands; what fails below is finished at the
  // next open. A file the rewrite cut already (and made durable, as step 2
  // has it) needs no second cut.
  if (file.length != newLength) {
    SetBlockCount(file, blocks);
    if (file.status != kFileOk) return Fail(journal, LastHostError() != 0 ? LastHostError() : EIO);
    if (FsyncRetrying(file.handle.fd) != 0) return Fail(journal, errno);
  }
  journal.handle.Reset();
  if (!RemoveJournal(journal.path)) return Fail(journal, errno);
  return true;
}

bool JournalRollBack(Journal& journal, BlockFile& file) {
  if (!journal.active) return true;
  Header h;
  h.records = journal.records;
  h.length = journal.originalLength;
  h.check = journal.headerCheck;
  if (!file.handle.IsOpen() || !ApplyRollBack(file.handle.fd, journal.handle.fd, h)) return Fail(journal, errno);
  file.length = h.length;
  journal.handle.Reset();
  if (!RemoveJournal(journal.path)) return Fail(journal, errno);
  journal.active = false;
  return true;
}

JournalRecovery RecoverJournal(BlockFile& file) {
  module.lastError = 0;
  if (file.isNul || file.printer != 0 || !file.handle.IsOpen() || file.hostPath.empty())
    return JournalRecovery::None;
  const std::string path = JournalPath(file.hostPath);
  const int jfd = HostFiles().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (jfd < 0) {
    if (errno == ENOENT) return JournalRecovery::None;
    module.lastError = errno;
    return JournalRecovery::Failed;
  }
  FileHandle journal(jfd);
  // A writer still at work holds the lock; a dead one holds nothing. The
  // lock is taken for the recovery only, unless the caller holds it.
  const bool heldBefore = file.locked;
  if (!heldBefore && !LockBlockFile(file)) {
    module.lastError = LastHostError();
    return module.lastError == EWOULDBLOCK ? JournalRecovery::InUse : JournalRecovery::Failed;
  }
  struct Unlock {
    BlockFile& file;
    bool keep;
    ~Unlock() {
      if (!keep) UnlockBlockFile(file);
    }
  } unlock{file, heldBefore};

  std::array<std::uint8_t, kJournalHeaderSize> bytes{};
  const long long got = ReadAllAt(jfd, bytes.data(), bytes.size(), 0);
  if (got < 0) {
    module.lastError = errno;
    return JournalRecovery::Failed;
  }
  Header h;
  if (got != static_cast<long long>(bytes.size()) || !DecodeHeader(bytes.data(), h)) {
    // Never made durable whole, so the database was never written.
    if (!RemoveJournal(path)) {
      module.lastError = errno;
      return JournalRecovery::Failed;
    }
    return JournalRecovery::RolledBack;
  }
  Identity id;
  if (!IdentityOf(file.handle.fd, id)) {
    module.lastError = errno;
    return JournalRecovery::Failed;
  }
  if (id.device != h.id.device || id.inode != h.id.inode) {
    module.lastError = EEXIST;
    return JournalRecovery::Foreign;
  }
  if (file.readOnly) {
    module.lastError = file.readOnlyCause != 0 ? file.readOnlyCause : EROFS;
    return JournalRecovery::Failed;
  }
  std::uint64_t newLength = 0;
  const bool committed = Committed(jfd, h, newLength);
  bool ok;
  if (committed) {
    ok = HostFiles().ftruncate(file.handle.fd, static_cast<off_t>(newLength)) == 0 &&
         FsyncRetrying(file.handle.fd) == 0;
  } else {
    ok = ApplyRollBack(file.handle.fd, jfd, h);
  }
  if (ok) {
    file.length = committed ? newLength : h.length;
    journal.Reset();
    ok = RemoveJournal(path);
  }
  if (!ok) {
    module.lastError = errno;
    return JournalRecovery::Failed;
  }
  return committed ? JournalRecovery::Finished : JournalRecovery::RolledBack;
}

int LastJournalError() { return module.lastError; }
