#include "recover/index_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace {

constexpr std::size_t kMaxTripleKey = 63;
constexpr unsigned kLengthBits = 6;
constexpr std::uint32_t kLengthField = (1u << kLengthBits) - 1;
// Offsets in the buffer must fit beside the key length in 32 bits.
constexpr std::size_t kMaxDataBytes = std::size_t{1} << (32 - kLengthBits);
// A spilled entry: field (4 bytes, little-endian), key length, key, record
// length, record.
constexpr std::size_t kFieldBytes = 4;
constexpr std::size_t kMaxSpilledEntry = kFieldBytes + 1 + kMaxTripleKey + 1 + kMaxTripleKey;
constexpr std::size_t kWriteBuffer = std::size_t{64} << 10;
constexpr std::size_t kMinReadBuffer = std::size_t{4} << 10;
constexpr std::size_t kMaxReadBuffer = std::size_t{256} << 10;
// The smallest limit that still holds one triple of each part.
constexpr std::size_t kMinMemoryLimit = 1024;
// Internal errors: a spill callback that returned, a triple the contract
// rules out, a read before the end of the adding.
constexpr int kSpillReturned = 2420;
constexpr int kBadTriple = 2421;
constexpr int kNotFinished = 2422;

[[noreturn]] void SpillFailed(const IndexTriples& t, int error) {
  if (t.spill.full != nullptr) t.spill.full(t.spill.context, error);
  InternalError(kSpillReturned);
}

std::uint64_t KeyPrefix(std::string_view key) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i)
    p = (p << 8) | (i < key.size() ? static_cast<std::uint8_t>(key[i]) : 0u);
  return p;
}

std::uint32_t RefOffset(const TripleRef& r) { return r.where >> kLengthBits; }
std::uint32_t RefKeyLength(const TripleRef& r) { return r.where & kLengthField; }

// Field, then key bytes (a prefix first), then the order of adding, which is
// the order of the offsets.
struct RefLess {
  const std::uint8_t* data;
  bool operator()(const TripleRef& a, const TripleRef& b) const {
    if (a.field != b.field) return a.field < b.field;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::uint32_t la = RefKeyLength(a);
    const std::uint32_t lb = RefKeyLength(b);
    if (la > 8 && lb > 8) {
      const int c = std::memcmp(data + RefOffset(a) + 1 + 8, data + RefOffset(b) + 1 + 8, std::min(la, lb) - 8);
      if (c != 0) return c < 0;
    }
    // Equal prefixes and at most 8 bytes on one side: the shorter key is a
    // prefix of the longer one.
    if (la != lb) return la < lb;
    return a.where < b.where;
  }
};

IndexTriple TripleAt(const IndexTriples& t, const TripleRef& r) {
  const auto* p = reinterpret_cast<const char*>(t.data.data()) + RefOffset(r);
  const std::size_t keyLength = RefKeyLength(r);
  const std::size_t recordLength = static_cast<std::uint8_t>(p[1 + keyLength]);
  return IndexTriple{r.field, {p + 1, keyLength}, {p + 2 + keyLength, recordLength}};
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

void SortRefs(IndexTriples& t) { std::sort(t.refs.begin(), t.refs.end(), RefLess{t.data.data()}); }

// The part in memory, sorted, becomes the next run of the spill file.
void SpillRunOut(IndexTriples& t) {
  if (!t.file.IsOpen()) OpenSpillFile(t);
  SortRefs(t);
  SpillRun run{t.spilled, 0};
  std::vector<std::uint8_t> out;
  out.reserve(kWriteBuffer + kMaxSpilledEntry);
  for (const TripleRef& r : t.refs) {
    const IndexTriple x = TripleAt(t, r);
    for (std::size_t i = 0; i < kFieldBytes; ++i) out.push_back(static_cast<std::uint8_t>(x.field >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>(x.key.size()));
    out.insert(out.end(), x.key.begin(), x.key.end());
    out.push_back(static_cast<std::uint8_t>(x.record.size()));
    out.insert(out.end(), x.record.begin(), x.record.end());
    if (out.size() >= kWriteBuffer) {
      SpillWrite(t, out);
      out.clear();
    }
  }
  SpillWrite(t, out);
  run.size = t.spilled - run.offset;
  t.runs.push_back(run);
  t.refs.clear();
  t.data.clear();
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
  const long long got = PreadAll(t.file.fd, s.buffer.data() + kept, want, static_cast<off_t>(s.fileOffset));
  if (got < 0) SpillFailed(t, errno);
  if (static_cast<std::size_t>(got) != want) SpillFailed(t, EIO);
  s.fileOffset += want;
  s.end += want;
}

// Decodes the entry at `position` of a spilled run; false at the run's end.
// The run was written by this module, but its bytes are read back from a
// file: every length is checked against what was read.
bool DecodeSpilled(IndexTriples& t, MergeSource& s) {
  if (s.end - s.position < kMaxSpilledEntry && s.fileOffset < s.fileEnd) Refill(t, s);
  const std::size_t avail = s.end - s.position;
  if (avail == 0) return false;
  const std::uint8_t* p = s.buffer.data() + s.position;
  if (avail < kFieldBytes + 2) SpillFailed(t, EIO);
  std::uint32_t field = 0;
  for (std::size_t i = 0; i < kFieldBytes; ++i) field |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  const std::size_t keyLength = p[kFieldBytes];
  if (keyLength == 0 || keyLength > kMaxTripleKey || avail < kFieldBytes + 2 + keyLength) SpillFailed(t, EIO);
  const std::size_t recordLength = p[kFieldBytes + 1 + keyLength];
  const std::size_t size = kFieldBytes + 2 + keyLength + recordLength;
  if (recordLength > kMaxTripleKey || avail < size) SpillFailed(t, EIO);
  const auto* c = reinterpret_cast<const char*>(p);
  s.current = IndexTriple{field, {c + kFieldBytes + 1, keyLength}, {c + kFieldBytes + 2 + keyLength, recordLength}};
  return true;
}

// Makes the source's next entry current; false when it has none left.
bool Advance(IndexTriples& t, MergeSource& s, bool first) {
  if (s.inMemory) {
    if (!first) ++s.next;
    if (s.next >= t.refs.size()) return false;
    s.current = TripleAt(t, t.refs[s.next]);
    return true;
  }
  if (!first) s.position += kFieldBytes + 2 + s.current.key.size() + s.current.record.size();
  return DecodeSpilled(t, s);
}

// Source a before source b: field, key, then the earlier source (the runs
// are in the order of adding, the part in memory last).
bool SourceBefore(const IndexTriples& t, std::uint32_t a, std::uint32_t b) {
  const IndexTriple& x = t.sources[a].current;
  const IndexTriple& y = t.sources[b].current;
  if (x.field != y.field) return x.field < y.field;
  const int c = x.key.compare(y.key);
  if (c != 0) return c < 0;
  return a < b;
}

}  // namespace

IndexTriples MakeIndexTriples(const IndexSpill& spill) {
  IndexTriples t;
  t.spill = spill;
  const std::size_t limit = std::clamp(spill.memoryLimit, kMinMemoryLimit, kMaxDataBytes);
  // About half for the packed bytes, half for the references, as a triple
  // of a short key and id takes some 14 bytes and its reference 16.
  t.dataLimit = limit / 2;
  t.refLimit = std::max<std::size_t>(1, (limit - t.dataLimit) / sizeof(TripleRef));
  return t;
}

void AddTriple(IndexTriples& t, std::uint32_t field, std::string_view key, std::string_view record) {
  if (t.finished || key.empty() || key.size() > kMaxTripleKey || record.size() > kMaxTripleKey)
    InternalError(kBadTriple);
  const std::size_t size = 2 + key.size() + record.size();
  if (!t.refs.empty() && (t.data.size() + size > t.dataLimit || t.refs.size() >= t.refLimit)) SpillRunOut(t);
  if (t.data.capacity() == 0) t.data.reserve(t.dataLimit + 2 + 2 * kMaxTripleKey);
  if (t.refs.capacity() == 0) t.refs.reserve(t.refLimit);
  const auto offset = static_cast<std::uint32_t>(t.data.size());
  t.data.push_back(static_cast<std::uint8_t>(key.size()));
  t.data.insert(t.data.end(), key.begin(), key.end());
  t.data.push_back(static_cast<std::uint8_t>(record.size()));
  t.data.insert(t.data.end(), record.begin(), record.end());
  t.refs.push_back(TripleRef{KeyPrefix(key), field, offset << kLengthBits | static_cast<std::uint32_t>(key.size())});
  ++t.added;
}

void FinishTriples(IndexTriples& t) {
  if (t.finished) return;
  t.finished = true;
  SortRefs(t);
  const std::size_t count = t.runs.size() + 1;
  const std::size_t bufferSize = std::clamp(t.dataLimit / count, kMinReadBuffer, kMaxReadBuffer);
  t.sources.resize(count);
  for (std::size_t i = 0; i < t.runs.size(); ++i) {
    MergeSource& s = t.sources[i];
    s.buffer.resize(bufferSize);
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

bool NextTriple(IndexTriples& t, IndexTriple& out) {
  if (!t.finished) InternalError(kNotFinished);
  auto after = [&t](std::uint32_t a, std::uint32_t b) { return SourceBefore(t, b, a); };
  // The source given out last moves on only now, so that the views it gave
  // stayed valid until this call.
  if (t.given >= 0) {
    const auto s = static_cast<std::uint32_t>(t.given);
    t.given = -1;
    if (Advance(t, t.sources[s], false)) {
      t.heap.push_back(s);
      std::push_heap(t.heap.begin(), t.heap.end(), after);
    }
  }
  if (t.heap.empty()) return false;
  std::pop_heap(t.heap.begin(), t.heap.end(), after);
  const std::uint32_t top = t.heap.back();
  t.heap.pop_back();
  t.given = top;
  out = t.sources[top].current;
  return true;
}
