#include "recover/index_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace {

constexpr std::size_t kMaxTripleKey = 63;
constexpr unsigned kLengthBits = 6;
constexpr std::uint32_t kLengthField = (1u << kLengthBits) - 1;
constexpr std::size_t kKeyHead = 8;  // key bytes a KeyEntry holds itself
constexpr std::size_t kFirstSlots = 1024;  // of the key table; a power of 2
// Offsets in keyTails must fit beside a key length in 32 bits.
constexpr std::size_t kMaxPartBytes = std::size_t{1} << (32 - kLengthBits);
// A spilled run: for each key in order, its group: field (4 bytes,
// little-endian), key length, key, record count (4 bytes, little-endian),
// then for each record its length and bytes.
constexpr std::size_t kFieldBytes = 4;
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kMaxGroupHeader = kFieldBytes + 1 + kMaxTripleKey + kCountBytes;
constexpr std::size_t kMaxSpilledRecord = 1 + kMaxTripleKey;
constexpr std::size_t kMaxSpilledEntry = kMaxGroupHeader + kMaxSpilledRecord;
constexpr std::size_t kWriteBuffer = std::size_t{64} << 10;
constexpr std::size_t kMinReadBuffer = std::size_t{4} << 10;
// The buffers of the giving out stay while the caller builds from what it
// gives: a larger one reads no faster from the spill file.
constexpr std::size_t kMaxReadBuffer = std::size_t{64} << 10;
// The smallest limit that still holds one triple of each part.
constexpr std::size_t kMinMemoryLimit = 1024;
// Internal errors: a spill callback that returned, a triple the contract
// rules out, a read before the end of the adding.
constexpr int kSpillReturned = 2420;
constexpr int kBadTriple = 2421;
constexpr int kNotFinished = 2422;

[[noreturn]] void SpillFailed(const IndexTriples& t, int error) { ReportSpillFailure(t.spill, error); }

// Up to 8 bytes at p as one number (little-endian: only equality counts).
// Built in registers: a copy of fewer than 8 bytes into a number in memory
// and its load at once stall the processor.
inline std::uint64_t Load8(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
    return v;
  }
  std::size_t i = 0;
  if (n >= 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, p, 4);
    v = w;
    i = 4;
  }
  for (; i < n; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
  return v;
}

// The first 8 key bytes, big-endian, zero-padded: they order as the keys'
// first 8 bytes do.
std::uint64_t KeyPrefix(std::string_view key) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap64(Load8(key.data(), std::min<std::size_t>(key.size(), kKeyHead)));
  } else {
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < kKeyHead; ++i)
      p = (p << 8) | (i < key.size() ? static_cast<std::uint8_t>(key[i]) : 0u);
    return p;
  }
}

std::string_view KeyOf(const IndexTriples& t, std::uint32_t key) {
  const KeyEntry& e = t.keys[key];
  const std::size_t length = e.where & kLengthField;
  if (length <= kKeyHead) return {e.head.data(), length};
  return {t.keyTails.data() + (e.where >> kLengthBits), length};
}

std::string_view RecordOf(const IndexTriples& t, std::uint32_t record) {
  const auto* p = reinterpret_cast<const char*>(t.recordBytes.data()) + t.recordOffset[record];
  return {p + 1, static_cast<std::uint8_t>(p[0])};
}

// True when the length byte and bytes at p are those of `bytes`; short
// keys compare faster byte by byte than through memcmp.
bool SameBytes(const std::uint8_t* p, std::string_view bytes) {
  if (p[0] != bytes.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (p[1 + i] != static_cast<std::uint8_t>(bytes[i])) return false;
  return true;
}

// Equal byte strings; the keys and ids compared here are short, and a loop
// beats a call of memcmp on them.
inline bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

inline std::uint64_t HashKey(std::uint32_t field, std::string_view key) {
  std::uint64_t h = (std::uint64_t{field} << 8 | key.size()) * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < key.size(); i += 8) h = Mix(h ^ Load8(key.data() + i, key.size() - i));
  return h;
}

// The bytes the part in memory holds, and those its sort will add.
std::size_t PartBytes(const IndexTriples& t) {
  return t.keyTails.size() + t.keys.size() * sizeof(KeyEntry) + t.slots.size() * 4 + t.recordBytes.size() +
         t.recordOffset.size() * (4 + 4) + t.tripleKey.size() * 4;
}
std::size_t SortBytes(std::size_t keys, std::size_t triples) {
  // order, keyFirst, the sort's keys (prefix, field, number) and places,
  // sortedRecords.
  return keys * (4 + 4 + 2 * sizeof(KeySortEntry) + 4) + triples * 4;
}

void Rehash(IndexTriples& t, std::size_t size) {
  t.slots.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::uint32_t k = 0; k < t.keys.size(); ++k) {
    std::size_t i = HashKey(t.keys[k].field, KeyOf(t, k)) & mask;
    while (t.slots[i] != 0) i = (i + 1) & mask;
    t.slots[i] = k + 1;
  }
}

// The number of (field, key) in the part in memory, given one when new.
std::uint32_t KeyNumber(IndexTriples& t, std::uint32_t field, std::string_view key) {
  if (t.slots.empty()) Rehash(t, kFirstSlots);
  const std::size_t mask = t.slots.size() - 1;
  const std::uint64_t head = Load8(key.data(), key.size());
  const std::uint32_t length = static_cast<std::uint32_t>(key.size());
  std::size_t i = HashKey(field, key) & mask;
  for (;; i = (i + 1) & mask) {
    const std::uint32_t s = t.slots[i];
    if (s == 0) break;
    const KeyEntry& e = t.keys[s - 1];
    if (e.field != field || (e.where & kLengthField) != length) continue;
    if (Load8(e.head.data(), std::min<std::size_t>(length, kKeyHead)) != head) continue;
    if (length <= kKeyHead || std::memcmp(t.keyTails.data() + (e.where >> kLengthBits), key.data(), length) == 0)
      return s - 1;
  }
  const auto k = static_cast<std::uint32_t>(t.keys.size());
  std::uint32_t where = length;
  if (length > kKeyHead) {
    where |= static_cast<std::uint32_t>(t.keyTails.size()) << kLengthBits;
    t.keyTails.insert(t.keyTails.end(), key.begin(), key.end());
  }
  // Written in place: an entry put together apart and then copied whole is
  // read back in a wider piece than it was written, which stalls.
  KeyEntry& e = t.keys.emplace_back();
  std::memcpy(e.head.data(), key.data(), std::min<std::size_t>(length, kKeyHead));
  e.field = field;
  e.where = where;
  t.slots[i] = k + 1;
  if (2 * t.keys.size() > t.slots.size()) Rehash(t, 2 * t.slots.size());
  return k;
}

// Sorts by field, then prefix: least significant byte first, one stable
// counting pass per byte (12 in all), leaving out the bytes that are the
// same in every entry.
void RadixSort(std::vector<KeySortEntry>& a, std::vector<KeySortEntry>& spare) {
  constexpr int kDigits = 12;  // 8 bytes of prefix, then 4 of field
  auto digit = [](const KeySortEntry& e, int d) -> std::uint32_t {
    return d < 8 ? static_cast<std::uint32_t>(e.prefix >> (8 * d)) & 0xFF : (e.field >> (8 * (d - 8))) & 0xFF;
  };
  static thread_local std::array<std::array<std::uint32_t, 256>, kDigits> counts;
  for (auto& c : counts) c.fill(0);
  for (const KeySortEntry& e : a)
    for (int d = 0; d < kDigits; ++d) ++counts[d][digit(e, d)];
  spare.resize(a.size());
  for (int d = 0; d < kDigits; ++d) {
    std::array<std::uint32_t, 256>& c = counts[d];
    if (a.empty() || c[digit(a[0], d)] == a.size()) continue;
    std::uint32_t sum = 0;
    for (std::uint32_t& n : c) {
      const std::uint32_t here = n;
      n = sum;
      sum += here;
    }
    for (const KeySortEntry& e : a) spare[c[digit(e, d)]++] = e;
    a.swap(spare);
  }
}

// Sorts the part in memory: the distinct keys into `order`, then the
// records of each key by counting, each key's in the order of adding.
void SortPart(IndexTriples& t) {
  const auto keys = static_cast<std::uint32_t>(t.keys.size());
  std::vector<KeySortEntry>& sorted = t.sortScratch;
  sorted.resize(keys);
  for (std::uint32_t k = 0; k < keys; ++k) sorted[k] = KeySortEntry{KeyPrefix(KeyOf(t, k)), t.keys[k].field, k};
  RadixSort(sorted, t.sortSpare);
  // Equal field and first 8 bytes (zero-padded): the rest decides, a prefix
  // first. Such runs are short (long keys alike in their first 8 bytes, or
  // short ones that differ only in trailing zero bytes).
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j].field == sorted[i].field && sorted[j].prefix == sorted[i].prefix) ++j;
    if (j - i > 1)
      std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(i), sorted.begin() + static_cast<std::ptrdiff_t>(j),
                [&t](const KeySortEntry& a, const KeySortEntry& b) { return KeyOf(t, a.key) < KeyOf(t, b.key); });
    i = j;
  }
  t.order.resize(keys);
  std::vector<std::uint32_t>& place = t.placeScratch;  // per key number: its place in order
  place.resize(keys);
  for (std::uint32_t r = 0; r < keys; ++r) {
    t.order[r] = sorted[r].key;
    place[sorted[r].key] = r;
  }
  t.keyFirst.assign(keys + 1, 0);
  for (std::uint32_t k : t.tripleKey) ++t.keyFirst[place[k] + 1];
  for (std::uint32_t r = 0; r < keys; ++r) t.keyFirst[r + 1] += t.keyFirst[r];
  // place becomes the next free slot of each key's records.
  for (std::uint32_t k = 0; k < keys; ++k) place[k] = t.keyFirst[place[k]];
  t.sortedRecords.resize(t.tripleKey.size());
  const auto records = static_cast<std::uint32_t>(t.recordFirst.size());
  for (std::uint32_t r = 0; r < records; ++r) {
    const std::uint32_t end = r + 1 < records ? t.recordFirst[r + 1] : static_cast<std::uint32_t>(t.tripleKey.size());
    for (std::uint32_t i = t.recordFirst[r]; i < end; ++i) t.sortedRecords[place[t.tripleKey[i]]++] = r;
  }
}

// Empties the part in memory, keeping the buffers' room for the next part.
void ClearPart(IndexTriples& t) {
  t.keys.clear();
  t.keyTails.clear();
  // The table keeps its size: the next part will likely need as many keys.
  std::fill(t.slots.begin(), t.slots.end(), 0u);
  t.recordBytes.clear();
  t.recordOffset.clear();
  t.recordFirst.clear();
  t.tripleKey.clear();
  t.order.clear();
  t.keyFirst.clear();
  t.sortedRecords.clear();
}

void OpenSpillFile(IndexTriples& t) {
  const std::string& dir = t.spill.directory.empty() ? std::string(".") : t.spill.directory;
  int fd = HostFiles().open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name of our own, gone at once.
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      const std::string path = dir + "/.qbxindex-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      fd = HostFiles().open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0 && HostFiles().unlink(path.c_str()) != 0) {
        const int error = errno;
        HostFiles().close(fd);
        SpillFailed(t, error);
      }
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) SpillFailed(t, errno);
  t.file.Reset(fd);
}

void SpillWrite(IndexTriples& t, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  if (!PwriteAll(t.file.fd, bytes.data(), bytes.size(), static_cast<off_t>(t.spilled))) SpillFailed(t, errno);
  t.spilled += bytes.size();
}

// The part in memory, sorted, becomes the next run of the spill file.
void SpillRunOut(IndexTriples& t) {
  if (!t.file.IsOpen()) OpenSpillFile(t);
  SortPart(t);
  SpillRun run{t.file.fd, t.spilled, 0};
  std::vector<std::uint8_t> out;
  out.reserve(kWriteBuffer + kMaxSpilledEntry);
  for (std::size_t r = 0; r < t.order.size(); ++r) {
    const std::uint32_t k = t.order[r];
    const std::uint32_t field = t.keys[k].field;
    const std::string_view key = KeyOf(t, k);
    const std::uint32_t count = t.keyFirst[r + 1] - t.keyFirst[r];
    for (std::size_t b = 0; b < kFieldBytes; ++b) out.push_back(static_cast<std::uint8_t>(field >> (8 * b)));
    out.push_back(static_cast<std::uint8_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
    for (std::size_t b = 0; b < kCountBytes; ++b) out.push_back(static_cast<std::uint8_t>(count >> (8 * b)));
    for (std::uint32_t i = t.keyFirst[r]; i < t.keyFirst[r + 1]; ++i) {
      const std::string_view record = RecordOf(t, t.sortedRecords[i]);
      out.push_back(static_cast<std::uint8_t>(record.size()));
      out.insert(out.end(), record.begin(), record.end());
      if (out.size() >= kWriteBuffer) {
        SpillWrite(t, out);
        out.clear();
      }
    }
  }
  SpillWrite(t, out);
  run.size = t.spilled - run.offset;
  t.runs.push_back(run);
  ClearPart(t);
}

// Reads more of a spilled run so that a whole entry lies at `position`, when
// the run has one left. A short read of bytes the run wrote is a failure.
void Refill(IndexTriples& t, MergeSource& s) {
  const std::size_t kept = s.end - s.position;
  std::memmove(s.buffer.data(), s.buffer.data() + s.position, kept);
  s.position = 0;
  s.end = kept;
  const std::uint64_t left = s.fileEnd - s.fileOffset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, s.buffer.size() - kept));
  if (want == 0) return;
  const long long got = PreadAll(s.fd, s.buffer.data() + kept, want, static_cast<off_t>(s.fileOffset));
  if (got < 0) SpillFailed(t, errno);
  if (static_cast<std::size_t>(got) != want) SpillFailed(t, EIO);
  s.fileOffset += want;
  s.end += want;
}

// Decodes the next record of a spilled run, and first the header of its
// key's group when the group before is done; false at the run's end. The
// run was written by this module, but its bytes are read back from a file:
// every length and count is checked against what was read.
bool DecodeSpilled(IndexTriples& t, MergeSource& s) {
  s.newGroup = s.groupLeft == 0;
  if (s.newGroup) {
    if (s.end - s.position < kMaxGroupHeader && s.fileOffset < s.fileEnd) Refill(t, s);
    const std::size_t avail = s.end - s.position;
    if (avail == 0) return false;
    const std::uint8_t* p = s.buffer.data() + s.position;
    if (avail < kFieldBytes + 1) SpillFailed(t, EIO);
    std::uint32_t field = 0;
    for (std::size_t i = 0; i < kFieldBytes; ++i) field |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    const std::size_t keyLength = p[kFieldBytes];
    const std::size_t header = kFieldBytes + 1 + keyLength + kCountBytes;
    if (keyLength == 0 || keyLength > kMaxTripleKey || avail < header) SpillFailed(t, EIO);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < kCountBytes; ++i)
      count |= static_cast<std::uint32_t>(p[kFieldBytes + 1 + keyLength + i]) << (8 * i);
    if (count == 0) SpillFailed(t, EIO);
    // The key is kept apart, as a refill moves the buffer's bytes, in the
    // half of the room the key before does not use.
    s.keyHalf ^= 1u;
    char* key = s.keys[s.keyHalf].data();
    std::memcpy(key, p + kFieldBytes + 1, keyLength);
    s.current.field = field;
    s.current.key = std::string_view(key, keyLength);
    s.prefix = KeyPrefix(s.current.key);
    s.groupLeft = count;
    s.position += header;
  }
  if (s.end - s.position < kMaxSpilledRecord && s.fileOffset < s.fileEnd) Refill(t, s);
  const std::size_t avail = s.end - s.position;
  if (avail == 0) SpillFailed(t, EIO);
  const std::uint8_t* p = s.buffer.data() + s.position;
  const std::size_t recordLength = p[0];
  if (recordLength > kMaxTripleKey || avail < 1 + recordLength) SpillFailed(t, EIO);
  s.current.record = std::string_view(reinterpret_cast<const char*>(p) + 1, recordLength);
  return true;
}

// Makes the source's next triple current; false when it has none left.
// `newGroup` tells whether its key differs from the one before in the same
// source (each source gives each key in one piece), `prefix` holds the
// key's first bytes.
bool Advance(IndexTriples& t, MergeSource& s, bool first) {
  if (s.inMemory) {
    if (!first) ++s.next;
    if (s.next >= t.sortedRecords.size()) return false;
    const std::size_t rank = s.rank;
    while (s.next >= t.keyFirst[s.rank + 1]) ++s.rank;
    const std::uint32_t k = t.order[s.rank];
    s.newGroup = first || s.rank != rank;
    if (s.newGroup) {
      s.current.field = t.keys[k].field;
      s.current.key = KeyOf(t, k);
      s.prefix = KeyPrefix(s.current.key);
    }
    s.current.record = RecordOf(t, t.sortedRecords[s.next]);
    return true;
  }
  if (!first) {
    s.position += 1 + s.current.record.size();
    --s.groupLeft;
  }
  return DecodeSpilled(t, s);
}

// Source a before source b: field, key, then the earlier source (the runs
// are in the order of adding, the part in memory last).
bool SourceBefore(const IndexTriples& t, std::uint32_t a, std::uint32_t b) {
  const MergeSource& sa = t.sources[a];
  const MergeSource& sb = t.sources[b];
  if (sa.current.field != sb.current.field) return sa.current.field < sb.current.field;
  if (sa.prefix != sb.prefix) return sa.prefix < sb.prefix;
  // The same first 8 bytes, zero-padded: keys of at most 8 bytes differ
  // only in trailing zero bytes, so the shorter is the first.
  const std::size_t la = sa.current.key.size();
  const std::size_t lb = sb.current.key.size();
  if (la <= kKeyHead && lb <= kKeyHead) return la != lb ? la < lb : a < b;
  const int c = sa.current.key.compare(sb.current.key);
  if (c != 0) return c < 0;
  return a < b;
}

}  // namespace

void ReportSpillFailure(const IndexSpill& spill, int error) {
  if (spill.full != nullptr) spill.full(spill.context, error);
  InternalError(kSpillReturned);
}

void SpillPart(IndexTriples& t) {
  if (t.finished) InternalError(kBadTriple);
  if (!t.tripleKey.empty()) SpillRunOut(t);
}

void ReleasePart(IndexTriples& t) {
  if (!t.tripleKey.empty()) InternalError(kBadTriple);
  std::vector<KeyEntry>().swap(t.keys);
  std::vector<char>().swap(t.keyTails);
  std::vector<std::uint32_t>().swap(t.slots);
  std::vector<std::uint8_t>().swap(t.recordBytes);
  std::vector<std::uint32_t>().swap(t.recordOffset);
  std::vector<std::uint32_t>().swap(t.recordFirst);
  std::vector<std::uint32_t>().swap(t.tripleKey);
  std::vector<std::uint32_t>().swap(t.order);
  std::vector<std::uint32_t>().swap(t.keyFirst);
  std::vector<std::uint32_t>().swap(t.sortedRecords);
  std::vector<KeySortEntry>().swap(t.sortScratch);
  std::vector<KeySortEntry>().swap(t.sortSpare);
  std::vector<std::uint32_t>().swap(t.placeScratch);
}

void DiscardPart(IndexTriples& t) {
  if (t.finished) InternalError(kBadTriple);
  t.added -= t.tripleKey.size();
  ClearPart(t);
}

void TakeRuns(IndexTriples& into, IndexTriples& from, const std::vector<SpillRun>& runs, bool takeFile) {
  if (into.finished || !into.tripleKey.empty()) InternalError(kBadTriple);
  into.runs.insert(into.runs.end(), runs.begin(), runs.end());
  if (takeFile) {
    into.added += from.added;
    from.added = 0;
    if (from.file.IsOpen()) into.takenFiles.push_back(std::move(from.file));
  }
}

SpillRun MergeRuns(IndexTriples& into, const std::vector<SpillRun>& runs, std::size_t memoryLimit) {
  if (!into.file.IsOpen()) OpenSpillFile(into);
  IndexSpill spill = into.spill;
  spill.memoryLimit = memoryLimit;
  IndexTriples m = MakeIndexTriples(spill);
  m.runs = runs;
  FinishTriples(m);
  SpillRun run{into.file.fd, into.spilled, 0};
  std::vector<std::uint8_t> out;
  out.reserve(kWriteBuffer + kMaxSpilledEntry);
  // A group's record count is known at its end: written then into the
  // buffer, or into the file when the buffer went out before.
  bool open = false;
  std::uint64_t countAt = 0;
  std::uint32_t count = 0;
  auto closeGroup = [&]() {
    if (!open) return;
    std::uint8_t bytes[kCountBytes];
    for (std::size_t b = 0; b < kCountBytes; ++b) bytes[b] = static_cast<std::uint8_t>(count >> (8 * b));
    if (countAt >= into.spilled) {
      std::memcpy(out.data() + (countAt - into.spilled), bytes, kCountBytes);
    } else if (!PwriteAll(into.file.fd, bytes, kCountBytes, static_cast<off_t>(countAt))) {
      SpillFailed(into, errno);
    }
  };
  IndexTriple t;
  while (NextTriple(m, t)) {
    if (t.newKey) {
      closeGroup();
      for (std::size_t b = 0; b < kFieldBytes; ++b) out.push_back(static_cast<std::uint8_t>(t.field >> (8 * b)));
      out.push_back(static_cast<std::uint8_t>(t.key.size()));
      out.insert(out.end(), t.key.begin(), t.key.end());
      countAt = into.spilled + out.size();
      out.insert(out.end(), kCountBytes, 0);
      count = 0;
      open = true;
    }
    out.push_back(static_cast<std::uint8_t>(t.record.size()));
    out.insert(out.end(), t.record.begin(), t.record.end());
    ++count;
    if (out.size() >= kWriteBuffer) {
      SpillWrite(into, out);
      out.clear();
    }
  }
  closeGroup();
  SpillWrite(into, out);
  run.size = into.spilled - run.offset;
  return run;
}

IndexTriples MakeIndexTriples(const IndexSpill& spill) {
  IndexTriples t;
  t.spill = spill;
  t.memoryLimit = std::clamp(spill.memoryLimit, kMinMemoryLimit, kMaxPartBytes);
  return t;
}

void AddTriple(IndexTriples& t, std::uint32_t field, std::string_view key, std::string_view record) {
  if (t.finished || key.empty() || key.size() > kMaxTripleKey || record.size() > kMaxTripleKey)
    InternalError(kBadTriple);
  const bool sameRecord = !t.recordOffset.empty() && SameBytes(t.recordBytes.data() + t.recordOffset.back(), record);
  // What this triple may add at most: a new key (and the table's growth),
  // a new record, the triple and their share of the sort.
  const std::size_t keys = t.keys.size();
  const std::size_t growth = t.slots.empty() ? kFirstSlots * 4 : 2 * (keys + 1) > t.slots.size() ? t.slots.size() * 4 : 0;
  const std::size_t most =
      sizeof(KeyEntry) + key.size() + growth + (sameRecord ? 0 : 1 + record.size() + 8) + 4 + SortBytes(1, 1);
  if (!t.tripleKey.empty() &&
      PartBytes(t) + SortBytes(t.keys.size(), t.tripleKey.size()) + most > t.memoryLimit) {
    SpillRunOut(t);
  }
  if (t.tripleKey.empty()) t.tripleKey.reserve(t.memoryLimit / 16);
  const std::uint32_t k = KeyNumber(t, field, key);
  if (t.recordOffset.empty() || !sameRecord) {
    t.recordOffset.push_back(static_cast<std::uint32_t>(t.recordBytes.size()));
    t.recordFirst.push_back(static_cast<std::uint32_t>(t.tripleKey.size()));
    t.recordBytes.push_back(static_cast<std::uint8_t>(record.size()));
    t.recordBytes.insert(t.recordBytes.end(), record.begin(), record.end());
  }
  t.tripleKey.push_back(k);
  ++t.added;
}

void FinishTriples(IndexTriples& t) {
  if (t.finished) return;
  t.finished = true;
  SortPart(t);
  // Only the sorted part is read from now on.
  std::vector<std::uint32_t>().swap(t.tripleKey);
  std::vector<std::uint32_t>().swap(t.slots);
  std::vector<std::uint32_t>().swap(t.recordFirst);
  std::vector<std::uint32_t>().swap(t.placeScratch);
  std::vector<KeySortEntry>().swap(t.sortScratch);
  std::vector<KeySortEntry>().swap(t.sortSpare);
  const std::size_t count = t.runs.size() + 1;
  const std::size_t bufferSize = std::clamp(t.memoryLimit / 2 / count, kMinReadBuffer, kMaxReadBuffer);
  t.sources.resize(count);
  for (std::size_t i = 0; i < t.runs.size(); ++i) {
    MergeSource& s = t.sources[i];
    s.buffer.resize(bufferSize);
    s.fd = t.runs[i].fd;
    s.fileOffset = t.runs[i].offset;
    s.fileEnd = t.runs[i].offset + t.runs[i].size;
  }
  t.sources.back().inMemory = true;
  t.heap.clear();
  for (std::uint32_t i = 0; i < count; ++i)
    if (Advance(t, t.sources[i], true)) t.heap.push_back(i);
  auto after = [&t](std::uint32_t a, std::uint32_t b) { return SourceBefore(t, b, a); };
  std::make_heap(t.heap.begin(), t.heap.end(), after);
}

namespace {

// The triple a source holds, given member by member: a copy of the whole
// struct just after its members were stored one by one reads them back in
// wider pieces than they were written, which stalls the processor.
inline void Give(IndexTriple& out, const IndexTriple& current) {
  out.field = current.field;
  out.key = current.key;
  out.record = current.record;
}

// Only the part in memory: its records key by key, without a merge.
bool NextInMemory(IndexTriples& t, IndexTriple& out) {
  MergeSource& s = t.sources[0];
  if (t.given < 0) {
    if (t.heap.empty()) return false;
    t.given = 0;
    Give(out, s.current);
    out.newKey = true;
    out.repeat = false;
    return true;
  }
  if (s.next >= t.sortedRecords.size()) return false;  // all given before
  const std::uint32_t record = t.sortedRecords[s.next];
  if (!Advance(t, s, false)) {
    t.heap.clear();
    return false;
  }
  Give(out, s.current);
  out.newKey = s.newGroup;
  out.repeat = !out.newKey && t.sortedRecords[s.next] == record;
  return true;
}

}  // namespace

namespace {

// The source at place i of the heap moves down to where it belongs: the
// smallest (SourceBefore) stays on top.
void SiftDown(IndexTriples& t, std::size_t i) {
  std::vector<std::uint32_t>& h = t.heap;
  for (;;) {
    std::size_t smallest = i;
    const std::size_t left = 2 * i + 1;
    const std::size_t right = left + 1;
    if (left < h.size() && SourceBefore(t, h[left], h[smallest])) smallest = left;
    if (right < h.size() && SourceBefore(t, h[right], h[smallest])) smallest = right;
    if (smallest == i) return;
    std::swap(h[i], h[smallest]);
    i = smallest;
  }
}

}  // namespace

bool NextTriple(IndexTriples& t, IndexTriple& out) {
  if (!t.finished) InternalError(kNotFinished);
  if (t.runs.empty()) return NextInMemory(t, out);
  // The source given out last (on top of the heap) moves on only now, so
  // that the views it gave stayed valid until this call. What it gave is
  // kept first: moving on may overwrite the bytes the views show.
  if (t.given >= 0) {
    const auto s = static_cast<std::uint32_t>(t.given);
    MergeSource& source = t.sources[s];
    // Most triples are the next record of the key a spilled run gave last,
    // already in its buffer: it is still the smallest (see below), and the
    // record before is still in the buffer to compare with.
    if (!source.inMemory && source.groupLeft > 1) {
      const std::size_t at = source.position + 1 + source.current.record.size();
      const std::size_t avail = source.end - at;
      const std::uint8_t* p = source.buffer.data() + at;
      if (avail >= kMaxSpilledRecord || (source.fileOffset >= source.fileEnd && avail > 0 && avail > p[0])) {
        const std::size_t length = p[0];
        if (length > kMaxTripleKey) SpillFailed(t, EIO);
        const std::string_view before = source.current.record;
        const std::string_view record(reinterpret_cast<const char*>(p) + 1, length);
        source.position = at;
        --source.groupLeft;
        source.newGroup = false;
        source.current.record = record;
        out.field = source.current.field;
        out.key = source.current.key;
        out.record = record;
        out.newKey = false;
        out.repeat = Same(record, before);
        return true;
      }
    }
    t.given = -1;
    t.anyGiven = true;
    t.lastField = source.current.field;
    // The key stays where it is while the source moves on by one: in
    // memory, or in the other half of a spilled run's key room.
    t.lastKeyView = source.current.key;
    t.lastRecordLength = source.current.record.size();
    for (std::size_t i = 0; i < t.lastRecordLength; ++i) t.lastRecord[i] = source.current.record[i];
    if (Advance(t, source, false)) {
      // The same key again: still the smallest, as every other source's
      // triple is of a later key, or of this key from a later source.
      if (!source.newGroup) {
        t.given = s;
        Give(out, source.current);
        out.newKey = false;
        out.repeat = Same(out.record, std::string_view(t.lastRecord.data(), t.lastRecordLength));
        return true;
      }
    } else {
      t.heap.front() = t.heap.back();
      t.heap.pop_back();
    }
    if (!t.heap.empty()) SiftDown(t, 0);
  }
  if (t.heap.empty()) return false;
  const std::uint32_t top = t.heap.front();
  t.given = top;
  Give(out, t.sources[top].current);
  out.newKey = !t.anyGiven || out.field != t.lastField || !Same(out.key, t.lastKeyView);
  out.repeat = !out.newKey && Same(out.record, std::string_view(t.lastRecord.data(), t.lastRecordLength));
  return true;
}
