/*
 * Translates POSIX errno values into the Win32 result codes declared in the header, and turns
 * those codes into English message text. Win32FromErrno folds several errno values into one code.
 * The ErrnoContext argument only matters for EEXIST, EIO and unknown errnos. ErrorMessage is a
 * plain lookup table with a numeric fallback, so every code yields some text.
 */
#include "platform/errors.h"

#include <cerrno>

namespace qm {

int Win32FromErrno(int err, ErrnoContext context) {
    switch (err) {
        // Zero maps to success, so a caller can pass an error_code's value without first checking
        // whether it is set.
        case 0: return kErrorSuccess;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EROFS: return kErrorWriteProtect;
        case EBUSY:
        // ETXTBSY, a busy executable, is reported the same way as a busy device: as a sharing
        // violation.
        case ETXTBSY: return kErrorSharingViolation;
        case ENOSPC:
        case EDQUOT:
        // EFBIG joins the disk-full group, so a write past the file system's size limit reports
        // 112, not kErrorFileTooLarge.
        case EFBIG: return kErrorDiskFull;
        // Only the kFolder context gives 183; kGeneral, kRead, kWrite and kFile all give 80.
        case EEXIST: return context == ErrnoContext::kFolder ? kErrorAlreadyExists : kErrorFileExists;
        case EINVAL:
        case ERANGE:
        case EOVERFLOW: return kErrorInvalidParameter;
        case ENAMETOOLONG: return kErrorFilenameTooLong;
        case EISDIR: return kErrorDirectory;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM: return kErrorNotReady;
        // Only kWrite turns EIO into a write fault; every other context, including kGeneral,
        // reports a read fault.
        case EIO: return context == ErrnoContext::kWrite ? kErrorWriteFault : kErrorReadFault;
        // An unlisted errno such as ELOOP gives 31, except in the kWrite context, where it gives
        // 29.
        default: return context == ErrnoContext::kWrite ? kErrorWriteFault : kErrorGenFailure;
    }
}

std::string ErrorMessage(int code) {
    switch (code) {
        case kErrorSuccess: return "The operation completed successfully.";
        case kErrorFileNotFound: return "The system cannot find the file specified.";
        case kErrorPathNotFound: return "The system cannot find the path specified.";
        case kErrorAccessDenied: return "Access is denied.";
        case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
        case kErrorWriteProtect: return "The media is write protected.";
        case kErrorNotReady: return "The device is not ready.";
        case kErrorWriteFault: return "The system cannot write to the specified device.";
        case kErrorReadFault: return "The system cannot read from the specified device.";
        case kErrorGenFailure: return "A device attached to the system is not functioning.";
        case kErrorSharingViolation:
            return "The process cannot access the file because it is being used by another process.";
        case kErrorHandleEof: return "Reached the end of the file.";
        case kErrorNotSupported: return "The request is not supported.";
        case kErrorFileExists: return "The file exists.";
        case kErrorInvalidParameter: return "The parameter is incorrect.";
        case kErrorDiskFull: return "There is not enough space on the disk.";
        case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
        case kErrorFilenameTooLong: return "The filename or extension is too long.";
        case kErrorDirectory: return "The directory name is invalid.";
        case kErrorFileTooLarge: return "The file size exceeds the limit allowed and cannot be saved.";
        case kErrorFileCorrupt: return "The file or directory is corrupted and unreadable.";
        case -9527: return "The operation was canceled by the user.";
        // Any code without a text falls back to its number, for example 1234 becomes "Error 1234".
        default: return "Error " + std::to_string(code);
    }
}

}  // namespace qm
