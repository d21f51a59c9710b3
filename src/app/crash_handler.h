// Writes a crash report file when the program dies of a fatal signal, then lets the signal end it.
#pragma once

namespace qm::app {

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The report goes into the current
// folder, named by the local time "%d-%02d-%02d-%02d-%02d-%02d-%02d.dmp" (year, month, day, hour,
// minute, second, millisecond), and holds the signal, the faulting address and the stack.
void InstallCrashHandler();

}  // namespace qm::app
