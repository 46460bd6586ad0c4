#include "platform/signals.h"

#include <atomic>
#include <csignal>

namespace {

struct SignalsState {
  volatile std::sig_atomic_t terminationRequested = 0;
  std::atomic<void (*)()> emergencyStop{nullptr};
};
SignalsState state;

static_assert(std::atomic<void (*)()>::is_always_lock_free, "read from a signal handler");

extern "C" void OnTerminationSignal(int) { state.terminationRequested = 1; }

extern "C" void OnFatalSignal(int sig) {
  if (void (*stop)() = state.emergencyStop.load()) stop();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void InstallSignalHandlers(void (*emergencyStop)()) {
  state.emergencyStop.store(emergencyStop);

  struct sigaction term {};
  term.sa_handler = OnTerminationSignal;
  sigemptyset(&term.sa_mask);
  term.sa_flags = 0;  // no restart: a waiting read returns and sees the flag
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGHUP, &term, nullptr);

  // Ctrl+C arrives as a key in raw mode; one sent from outside is ignored
  // too, as Ctrl-Break is.
  std::signal(SIGINT, SIG_IGN);

  struct sigaction fatal {};
  fatal.sa_handler = OnFatalSignal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT}) sigaction(sig, &fatal, nullptr);
}

void RequestTermination() { state.terminationRequested = 1; }
bool TerminationRequested() { return state.terminationRequested != 0; }
void ResetSignals() { state.terminationRequested = 0; }
