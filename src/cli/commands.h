// The commands of quillmoor-cli. Each returns the process's exit status.
#pragma once

#include <string>

#include "cli/cli_options.h"

namespace qm::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;  // 128 + SIGINT, as shells report an interrupted program

// Set from the SIGINT handler; the next progress callback answers RECOVERY_CANCELLED.
void RequestCancel();

// Tests give a source unreadable sectors with QUILLMOOR_TEST_UNREADABLE="FIRST+COUNT[,FIRST+COUNT...]:PATH"
// (512-byte sectors from the start of PATH); every read of PATH that touches one then fails as on a
// failing disk. False, with `error` set, when the variable is set but malformed.
bool ApplyTestUnreadableSectors(std::string& error);

int RunDisks(const Options& options);
int RunScan(const Options& options);
int RunList(const Options& options);
int RunRecover(const Options& options);
int RunImage(const Options& options);

}  // namespace qm::cli
