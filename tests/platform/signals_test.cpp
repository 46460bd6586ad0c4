// The signal handlers, installed in a child process so that the test program
// keeps its own: the termination request, the ignored interrupt and the
// fatal signals that stop through the emergency function and still end the
// process by the same signal.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

int emergencyOut = -1;  // the child's end of the pipe

void EmergencyStop() {
  const char mark = 'E';
  if (::write(emergencyOut, &mark, 1) != 1) ::_exit(20);
}

// The child's checks before the fatal signal; an exit status names the one
// that failed.
[[noreturn]] void Child(int fatal) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0);
  InstallSignalHandlers(&EmergencyStop);
  if (TerminationRequested()) ::_exit(10);
  std::raise(SIGTERM);
  if (!TerminationRequested()) ::_exit(11);
  ResetSignals();
  if (TerminationRequested()) ::_exit(12);
  std::raise(SIGHUP);
  if (!TerminationRequested()) ::_exit(13);
  struct sigaction term {};
  ::sigaction(SIGTERM, nullptr, &term);
  if ((term.sa_flags & SA_RESTART) != 0) ::_exit(14);  // a waiting read must return
  std::raise(SIGINT);  // ignored: the child lives on
  std::raise(fatal);
  ::_exit(15);
}

TEST(Signals, TerminationIsRequestedInterruptIgnoredFatalSignalsStopFirst) {
  for (int fatal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      emergencyOut = fds[1];
      Child(fatal);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    char got[4] = {};
    const ssize_t n = ::read(fds[0], got, sizeof got);
    ::close(fds[0]);
    EXPECT_FALSE(WIFEXITED(status)) << "signal " << fatal << ": check " << WEXITSTATUS(status) << " failed";
    ASSERT_TRUE(WIFSIGNALED(status)) << fatal;
    EXPECT_EQ(WTERMSIG(status), fatal);
    EXPECT_EQ(n, 1) << fatal;  // the emergency function ran once
    EXPECT_EQ(got[0], 'E') << fatal;
  }
}

}  // namespace
