// The mount table as the kernel lists it in /proc/self/mountinfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One line of mountinfo, fields separated by single spaces:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   mount ID, parent ID, major:minor, root, mount point, mount options, zero or more optional fields
//   ("shared:N", "master:N", ...), a lone "-", file-system type, mount source, super options.
// Root, mount point, type and source are unescaped. The two option lists keep the kernel's escapes:
// inside a value a ',' is written \054, so a list can only be split before its values are unescaped
// (MountOptionValue does both).
struct MountInfoEntry {
    uint32_t mountId = 0;
    uint32_t parentId = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;        // the folder of the file system seen at the mount point: "/" unless a bind
                             // mount of a subfolder (a namespace file system shows "net:[4026531840]")
    std::string mountPoint;
    std::string mountOptions;
    std::string fsType;      // "ext4", "vfat", "fuseblk" (ntfs-3g), "fuse.sshfs", "overlay", ...
    std::string source;      // "/dev/sdb1", an image file, "none", or empty
    std::string superOptions;
};

// Replaces each \ooo escape (three octal digits, 001 to 377: the kernel's form for a space, tab,
// newline or backslash in a name) with its byte. A backslash not followed by such an escape stays as
// it is; so does \000, which would cut the name short wherever it is passed to the system.
std::string UnescapeMountField(std::string_view field);

// The entry of one line (without its newline); nothing when the line is not in the format.
std::optional<MountInfoEntry> ParseMountInfoLine(std::string_view line);

// The entries of every well-formed line of `text`, in order; lines that do not parse are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);

// The value of option `name` ("upperdir" in "rw,lowerdir=/l,upperdir=/u,workdir=/w") unescaped; empty
// for an option without a value; nothing when the list does not hold it.
std::optional<std::string> MountOptionValue(std::string_view options, std::string_view name);

// The mount that `path` (absolute, without links or "." and ".." elements) lies in: the one with the
// longest mount point that holds it, the last listed among equals (a later mount hides an earlier one
// at the same place). Nothing when no mount point holds it.
std::optional<MountInfoEntry> MountHoldingPath(const std::vector<MountInfoEntry>& mounts, std::string_view path);

// A mount table larger than this is refused instead of being held in memory. The kernel caps the
// mounts of one namespace (fs.mount-max, 100000 by default); at the usual hundred-odd bytes a line
// that stays well below this.
inline constexpr size_t kMaxMountInfoBytes = size_t{64} << 20;

// The mount table of this process (`path` for another copy of one). Nothing when the file cannot be
// read whole or is larger than kMaxMountInfoBytes.
std::optional<std::vector<MountInfoEntry>> ReadMountInfo(const char* path = "/proc/self/mountinfo");

}  // namespace qm
