// A host file layer for tests that fails chosen calls, or stops all I/O at a
// chosen moment as a SIGKILL would there.
//
// A FaultFiles puts its own table in front of the host file table in force
// (platform/host_files.h) for as long as it lives, and puts that table back
// when it goes away. From the moment it is made it counts the calls of each
// kind: a read is pread, a write pwrite, pwritev or the sequential write, an
// fsync that of a file or of a directory, a truncate ftruncate; rename and
// unlink are kinds of their own. Open, fstat and flock pass through unseen;
// close only meets FailClose.
//
// Fail(kind, k, err, count): the k-th call of that kind (from 1) and the
//   count - 1 after it (kAllLater: every later one) fail with errno `err`
//   and reach nothing. Rules add up; a failed call is counted too.
// FailClose(k, err, count): the k-th close (from 1) and the count - 1 after
//   it close the descriptor and then report errno `err`, as a network file
//   system reports a write it could not finish. Closes are counted apart
//   (Closes()): they are not among AllCalls and do not move KillAfter.
// KillAfter(k): after the k-th call of any kind since the layer was made
//   (0: none at all; a k already passed: from now on) nothing reaches the
//   disk any more: writes, truncates, fsyncs, renames and unlinks report
//   success and do nothing, an open that would create or truncate a file
//   gets an empty file in memory instead; reads still read what the disk
//   holds. So a test can look at what a crash at that moment leaves. A
//   killed layer never fails a call.
// Calls may come from several threads; which of two calls made at once
// counts first is then the system's choice.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/host_files.h"

namespace qbx_test {

enum class HostCall { Read, Write, Fsync, Truncate, Rename, Unlink };
inline constexpr std::size_t kHostCallKinds = 6;
inline constexpr int kAllLater = -1;

class FaultFiles {
 public:
  FaultFiles();
  ~FaultFiles();
  FaultFiles(const FaultFiles&) = delete;
  FaultFiles& operator=(const FaultFiles&) = delete;

  void Fail(HostCall kind, int k, int err, int count = 1);
  void FailClose(int k, int err, int count = 1);
  void KillAfter(int k);
  int Closes() const { return closes_; }

  int Calls(HostCall kind) const { return calls_[Index(kind)]; }
  int Failures(HostCall kind) const { return failures_[Index(kind)]; }
  int AllCalls() const { return allCalls_; }  // of every kind
  bool Killed() const { return killAfter_ >= 0 && allCalls_ >= killAfter_; }

  // Used by the layer's table.
  enum class Verdict { Pass, Fail, Skip };
  Verdict Judge(HostCall kind);
  int JudgeClose();  // 0, or the errno the close is to report
  const HostFileCalls& Below() const { return below_; }

 private:
  struct Rule {
    HostCall kind;
    int first;
    int count;
    int err;
  };
  static std::size_t Index(HostCall kind) { return static_cast<std::size_t>(kind); }

  HostFileCalls below_;
  FaultFiles* outer_;
  std::vector<Rule> rules_;
  std::vector<Rule> closeRules_;  // kind unused
  int closes_ = 0;
  std::array<int, kHostCallKinds> calls_{};
  std::array<int, kHostCallKinds> failures_{};
  int allCalls_ = 0;
  int killAfter_ = -1;
  // Judge and JudgeClose are called from the engine's worker threads too
  // (spill files, blocks written behind): the counts are kept under a lock.
  std::mutex mutex_;
};

}  // namespace qbx_test
