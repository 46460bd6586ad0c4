#include "storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/format.h"

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'B', 'X', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t kWholeFileVersion = 1;  // every block in order, counted in the header
constexpr std::uint32_t kVersion = 2;            // the blocks the rewrite changes, read up to the first that fails
constexpr std::uint32_t kBlockTag = 0x4B434C42;   // "BLCK"
constexpr std::uint32_t kCommitTag = 0x454E4F44;  // "DONE"
constexpr std::size_t kHeaderChecked = 48;        // bytes covered by the header's checksum
constexpr std::size_t kRecordChecked = kJournalRecordSize - 8;
constexpr std::size_t kRecordsPerWrite = 2048;    // records gathered into one write (1 MiB of blocks)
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

// FNV-1a, 64 bits, seeded so that a record is tied to its header: byte by
// byte in journals of version 1, word by word (8 bytes, little-endian) in
// those of version 2, eight times fewer steps for the same bytes.
std::uint64_t CheckBytes(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}
// Four chains of 64-bit words (word i in chain i mod 4), each as CheckBytes
// over words, folded into one at the end: a quarter of the steps of one
// chain in a row, so that a journal of many blocks costs little to seal.
std::uint64_t CheckWords(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  static_assert(kHeaderChecked % 8 == 0 && (kJournalRecordSize - 8) % 8 == 0);
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t h[4];
  for (int k = 0; k < 4; ++k) h[k] = (14695981039346656037ull + static_cast<std::uint64_t>(k)) ^ seed;
  // A little-endian word: one load where the machine is little-endian.
  auto word = [data](std::size_t i) {
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, data + i, sizeof w);
    } else {
      for (int b = 7; b >= 0; --b) w = (w << 8) | data[i + static_cast<std::size_t>(b)];
    }
    return w;
  };
  // The chains in four variables, so that their steps overlap.
  std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    h0 = (h0 ^ word(i)) * kPrime;
    h1 = (h1 ^ word(i + 8)) * kPrime;
    h2 = (h2 ^ word(i + 16)) * kPrime;
    h3 = (h3 ^ word(i + 24)) * kPrime;
  }
  h[0] = h0;
  h[1] = h1;
  h[2] = h2;
  h[3] = h3;
  for (std::size_t k = 0; i + 8 <= size; i += 8, ++k) h[k] = (h[k] ^ word(i)) * kPrime;
  std::uint64_t all = h[0];
  for (int k = 1; k < 4; ++k) all = (all ^ h[k]) * kPrime;
  return all;
}
std::uint64_t Check(std::uint32_t version, const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  return version == kWholeFileVersion ? CheckBytes(data, size, seed) : CheckWords(data, size, seed);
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
  std::uint32_t version = kVersion;
  std::uint32_t records = 0;  // version 1: the block count; version 2: 0 (read until the first that fails)
  std::uint64_t length = 0;
  Identity id;
  std::uint64_t check = 0;
  // Records a journal of this length may hold: one for each block of the
  // original file (a short final block counts).
  std::uint32_t MaxRecords() const { return static_cast<std::uint32_t>((length + kBlockSize - 1) / kBlockSize); }
};

std::array<std::uint8_t, kJournalHeaderSize> EncodeHeader(Header& h) {
  std::array<std::uint8_t, kJournalHeaderSize> b{};
  std::copy(kMagic.begin(), kMagic.end(), b.begin());
  PutLe(&b[8], h.version, 4);
  PutLe(&b[12], h.records, 4);
  PutLe(&b[16], h.length, 8);
  PutLe(&b[24], h.id.device, 8);
  PutLe(&b[32], h.id.inode, 8);
  h.check = Check(h.version, b.data(), kHeaderChecked, 0);
  PutLe(&b[kHeaderChecked], h.check, 8);
  return b;
}

bool DecodeHeader(const std::uint8_t* b, Header& h) {
  if (!std::equal(kMagic.begin(), kMagic.end(), b)) return false;
  h.version = static_cast<std::uint32_t>(GetLe(&b[8], 4));
  if (h.version != kWholeFileVersion && h.version != kVersion) return false;
  h.check = Check(h.version, b, kHeaderChecked, 0);
  if (GetLe(&b[kHeaderChecked], 8) != h.check) return false;
  h.records = static_cast<std::uint32_t>(GetLe(&b[12], 4));
  h.length = GetLe(&b[16], 8);
  h.id.device = GetLe(&b[24], 8);
  h.id.inode = GetLe(&b[32], 8);
  // The records a length needs (version 1) or none counted (version 2): a
  // header claiming other figures is not one this program wrote.
  if (h.length > static_cast<std::uint64_t>(kMaxBlockNumber + 1u) * kBlockSize) return false;
  return h.version == kWholeFileVersion ? h.records == h.MaxRecords() : h.records == 0;
}

void SealRecord(std::uint8_t* r, std::uint32_t version, std::uint32_t block, std::uint32_t tag,
                std::uint64_t headerCheck) {
  PutLe(&r[0], block, 4);
  PutLe(&r[4], tag, 4);
  PutLe(&r[kRecordChecked], Check(version, r, kRecordChecked, headerCheck), 8);
}

bool RecordChecks(const std::uint8_t* r, const Header& h) {
  return GetLe(&r[kRecordChecked], 8) == Check(h.version, r, kRecordChecked, h.check);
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

// What follows the header: the saved blocks, then perhaps the commit mark.
struct Records {
  bool committed = false;  // the checked block records end in a checked commit mark
  std::uint64_t newLength = 0;  // the length the commit mark names
};

// Reads record `index`; false at the end of the journal or on a record that
// does not check. -1 in `got` when the read failed (errno set).
bool ReadRecord(int journalFd, const Header& h, std::uint32_t index, std::vector<std::uint8_t>& record,
                long long& got) {
  got = ReadAllAt(journalFd, record.data(), record.size(), RecordOffset(index));
  return got == static_cast<long long>(record.size()) && RecordChecks(record.data(), h);
}

// A block record that may stand at `index`: in version 1 block index + 1;
// in version 2 a block of the original file above the one before it.
bool IsBlockRecord(const std::vector<std::uint8_t>& record, const Header& h, std::uint32_t index,
                   std::uint32_t before) {
  if (GetLe(&record[4], 4) != kBlockTag) return false;
  const auto block = static_cast<std::uint32_t>(GetLe(&record[0], 4));
  if (h.version == kWholeFileVersion) return index < h.records && block == index + 1u;
  return block > before && block <= h.MaxRecords();
}

// Writes the saved blocks of a journal back into the database `fd`, up to
// the first record that does not check (the database was not written past
// the durable records), then sets the original length. False (errno set)
// when a read or write failed.
bool ApplyRollBack(int fd, int journalFd, const Header& h) {
  std::vector<std::uint8_t> record(kJournalRecordSize);
  std::uint32_t before = 0;
  // At most one record for each block of the original file, then the mark.
  for (std::uint32_t i = 0; i <= h.MaxRecords(); ++i) {
    long long got = 0;
    if (!ReadRecord(journalFd, h, i, record, got)) {
      if (got < 0) return false;
      break;
    }
    if (!IsBlockRecord(record, h, i, before)) break;
    before = static_cast<std::uint32_t>(GetLe(&record[0], 4));
    const std::uint64_t offset = static_cast<std::uint64_t>(before - 1u) * kBlockSize;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, h.length - offset));
    if (!WriteAllAt(fd, &record[8], size, offset)) return false;
  }
  if (HostFiles().ftruncate(fd, static_cast<off_t>(h.length)) != 0) return false;
  return FsyncRetrying(fd) == 0;
}

// The records of a journal read without writing anything: whether the
// commit mark follows the block records. False when a read
// failed (errno set).
bool ScanRecords(int journalFd, const Header& h, Records& records) {
  std::vector<std::uint8_t> record(kJournalRecordSize);
  records = Records{};
  std::uint32_t before = 0;
  for (std::uint32_t i = 0; i <= h.MaxRecords(); ++i) {
    long long got = 0;
    if (!ReadRecord(journalFd, h, i, record, got)) return got >= 0;
    if (IsBlockRecord(record, h, i, before)) {
      before = static_cast<std::uint32_t>(GetLe(&record[0], 4));
      continue;
    }
    if (GetLe(&record[4], 4) == kCommitTag && GetLe(&record[0], 4) == 0 &&
        (h.version != kWholeFileVersion || i == h.records)) {
      records.newLength = GetLe(&record[8], 8);
      records.committed = records.newLength <= h.length + static_cast<std::uint64_t>(kMaxBlockNumber) * kBlockSize;
    }
    return true;
  }
  return true;
}

// Steps 1 of both kinds of journal: the header for `file`, the journal
// created (it must not exist) after the room for `upToRecords` records was
// found. On failure nothing is left behind.
JournalStart CreateJournal(Journal& journal, BlockFile& file, std::uint32_t upToRecords, Header& h) {
  journal = Journal{};
  journal.path = JournalPath(file.hostPath);
  struct stat st {};
  if (!IdentityOf(file.handle.fd, h.id) || HostFiles().fstat(file.handle.fd, &st) != 0) {
    Fail(journal, errno);
    return JournalStart::Failed;
  }
  h.length = static_cast<std::uint64_t>(st.st_size);
  if (h.MaxRecords() > kMaxBlockNumber + 1u) {
    Fail(journal, EFBIG);
    return JournalStart::Failed;
  }
  if (h.version == kWholeFileVersion) h.records = h.MaxRecords();
  upToRecords = std::min(upToRecords, h.MaxRecords());
  // Room for the whole journal, so that a full disk is known before the
  // database is touched (the writes below would find it too, later).
  struct statvfs fs {};
  const std::uint64_t size = kJournalHeaderSize + (std::uint64_t{upToRecords} + 1) * kJournalRecordSize;
  if (::statvfs(DirectoryOf(journal.path).c_str(), &fs) == 0 &&
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < size) {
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
  return JournalStart::Ok;
}

// The end of step 1: what was written made durable, or on failure the
// journal removed.
JournalStart FinishBegin(Journal& journal, const Header& h, bool ok, std::uint32_t records) {
  ok = ok && FsyncRetrying(journal.handle.fd) == 0 &&
       HostFiles().fsyncDirectory(DirectoryOf(journal.path).c_str()) == 0;
  if (!ok) {
    const int err = errno;
    journal.handle.Reset();
    HostFiles().unlink(journal.path.c_str());
    Fail(journal, err);
    return err == ENOSPC || err == EFBIG ? JournalStart::NoRoom : JournalStart::Failed;
  }
  journal.version = h.version;
  journal.originalLength = h.length;
  journal.records = records;
  journal.headerCheck = h.check;
  journal.active = true;
  return JournalStart::Ok;
}

// Saves the original blocks 1 .. `last` for which `keep` says so (all when
// it is null) as records from index 0, reading the file in large pieces:
// from a mapping of the file where it can be mapped (no copy into fresh
// memory; the pages behind are handed back), else by reads. False (errno
// set) on a failed read or write; `saved` counts the records.
bool SaveBlocks(Journal& journal, BlockFile& file, const Header& h, std::uint32_t last, const JournalBlockFilter* keep,
                std::uint32_t& saved) {
  saved = 0;
  last = std::min(last, h.MaxRecords());
  if (last == 0) return true;
  FileMapping mapping;
  const bool mapped = mapping.Map(file.handle.fd, static_cast<std::size_t>(h.length), false);
  std::vector<std::uint8_t> original(mapped ? kBlockSize : static_cast<std::size_t>(kRecordsPerWrite) * kBlockSize);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kRecordsPerWrite) * kJournalRecordSize);
  for (std::uint32_t i = 0; i < last; i += kRecordsPerWrite) {
    const std::uint32_t n = std::min<std::uint32_t>(kRecordsPerWrite, last - i);
    const std::uint64_t from = static_cast<std::uint64_t>(i) * kBlockSize;
    if (!mapped) {
      std::fill(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(std::size_t{n} * kBlockSize), 0);
      if (ReadAllAt(file.handle.fd, original.data(), std::size_t{n} * kBlockSize, from) < 0) return false;
    }
    std::size_t used = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t block = i + k + 1;
      const std::uint8_t* old = nullptr;
      if (!mapped) {
        old = &original[std::size_t{k} * kBlockSize];
      } else {
        const std::uint64_t at = from + std::uint64_t{k} * kBlockSize;
        old = mapping.data + at;
        if (at + kBlockSize > h.length) {
          // A short final block, padded with zeros.
          std::fill(original.begin(), original.end(), 0);
          std::memcpy(original.data(), old, static_cast<std::size_t>(h.length - at));
          old = original.data();
        }
      }
      if (keep != nullptr && !keep->keep(keep->context, static_cast<std::uint16_t>(block), old)) continue;
      std::uint8_t* r = &chunk[used];
      std::memcpy(&r[8], old, kBlockSize);
      SealRecord(r, h.version, block, kBlockTag, h.check);
      used += kJournalRecordSize;
    }
    if (mapped) mapping.DropPages(static_cast<std::size_t>(from), std::size_t{n} * kBlockSize);
    if (used != 0 && !WriteAllAt(journal.handle.fd, chunk.data(), used, RecordOffset(saved))) return false;
    // The disk takes these records while the next are made; the fsync at
    // the end of step 1 then waits for little more than the last of them.
    StartWriteback(journal.handle.fd, static_cast<off_t>(RecordOffset(saved)), static_cast<off_t>(used));
    saved += static_cast<std::uint32_t>(used / kJournalRecordSize);
  }
  return true;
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
  Header h;
  h.version = kWholeFileVersion;
  const JournalStart created = CreateJournal(journal, file, kMaxBlockNumber + 1u, h);
  if (created != JournalStart::Ok) return created;
  const auto header = EncodeHeader(h);
  std::uint32_t saved = 0;
  const bool ok = WriteAllAt(journal.handle.fd, header.data(), header.size(), 0) &&
                  SaveBlocks(journal, file, h, h.MaxRecords(), nullptr, saved);
  return FinishBegin(journal, h, ok, saved);
}

JournalStart JournalBeginChanged(Journal& journal, BlockFile& file, std::uint32_t last,
                                 const JournalBlockFilter& changed) {
  Header h;
  const JournalStart created = CreateJournal(journal, file, last, h);
  if (created != JournalStart::Ok) return created;
  const auto header = EncodeHeader(h);
  std::uint32_t saved = 0;
  const bool ok = WriteAllAt(journal.handle.fd, header.data(), header.size(), 0) &&
                  SaveBlocks(journal, file, h, last, &changed, saved);
  return FinishBegin(journal, h, ok, saved);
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
  SealRecord(record.data(), journal.version, 0, kCommitTag, journal.headerCheck);
  if (!WriteAllAt(journal.handle.fd, record.data(), record.size(), RecordOffset(journal.records)) ||
      FsyncRetrying(journal.handle.fd) != 0)
    return Fail(journal, errno);
  // From here the new file stands; what fails below is finished at the
  // next open. The cut comes only now, so that until the commit the blocks
  // past the new end (never saved in a journal of changed blocks) are
  // still there for a roll-back. A file the rewrite cut already (and made
  // durable, as step 2 allows for a journal of the whole file) needs no
  // second cut.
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
  h.version = journal.version;
  h.records = journal.version == kWholeFileVersion ? journal.records : 0;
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
  Records records;
  if (!ScanRecords(jfd, h, records)) {
    module.lastError = errno;
    return JournalRecovery::Failed;
  }
  const bool committed = records.committed;
  bool ok;
  if (committed) {
    ok = HostFiles().ftruncate(file.handle.fd, static_cast<off_t>(records.newLength)) == 0 &&
         FsyncRetrying(file.handle.fd) == 0;
  } else {
    ok = ApplyRollBack(file.handle.fd, jfd, h);
  }
  if (ok) {
    file.length = committed ? records.newLength : h.length;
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
