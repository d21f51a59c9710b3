// Win32 result codes, the currency of results across every module, and their English texts.
#pragma once

#include <string>

namespace qm {

inline constexpr int kErrorSuccess = 0;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorWriteProtect = 19;
inline constexpr int kErrorNotReady = 21;
inline constexpr int kErrorBadLength = 24;
inline constexpr int kErrorWriteFault = 29;
inline constexpr int kErrorReadFault = 30;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorHandleEof = 38;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorFilenameTooLong = 206;
inline constexpr int kErrorDirectory = 267;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorFileTooLarge = 223;
inline constexpr int kErrorFileCorrupt = 1392;

// What the failing call was doing decides how an ambiguous errno maps: EIO is a read fault on a read
// and a write fault on a write; EEXIST is "file exists" for files and "already exists" for folders.
enum class ErrnoContext { kGeneral, kRead, kWrite, kFile, kFolder };

int Win32FromErrno(int err, ErrnoContext context = ErrnoContext::kGeneral);

// The system's English message text for a Win32 code (and for RECOVERY_CANCELLED); "Error N" otherwise.
std::string ErrorMessage(int code);

}  // namespace qm
