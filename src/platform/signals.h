// SIGNALS: what the program does when a signal arrives from outside.
//
// InstallSignalHandlers(emergencyStop):
//   - SIGTERM and SIGHUP set the termination request and nothing else; they
//     do not restart an interrupted call, so a waiting read returns and its
//     caller can see the request.
//   - SIGINT is ignored (Ctrl+C arrives as a key in raw mode).
//   - SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL and SIGQUIT call emergencyStop
//     (when not null; it must be async-signal-safe: the layer above puts the
//     terminal back with it), then the signal is raised again with its
//     default action, so the program ends as it would have without us.
// TerminationRequested() is true from a SIGTERM or SIGHUP (or
// RequestTermination) until ResetSignals.
#pragma once

void InstallSignalHandlers(void (*emergencyStop)());

void RequestTermination();
bool TerminationRequested();
// Clears the termination request (tests); the handlers stay as installed.
void ResetSignals();
