// The command line of quillmoor-cli: commands, GNU-style options and the SOURCE argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/categories.h"

namespace qm::cli {

enum class Command { kNone, kDisks, kScan, kList, kRecover, kImage };

// Which engine a scan runs: the deep scan by default, the quick engine of the file system with --quick.
enum class ScanDepth { kDefault, kQuick };

struct Options {
    Command command = Command::kNone;
    bool help = false;     // --help (for the command given, or the program)
    bool version = false;  // --version
    bool json = false;
    bool fresh = false;
    bool keepPaths = false;  // recover --keep-paths
    std::string reportPath;  // recover --report FILE
    ScanDepth depth = ScanDepth::kDefault;
    int partition = 0;  // --partition K of an image file with a partition table; 0 = every record
    std::string source;
    std::string destination;  // recover --to DIR
    std::string imagePath;    // image SOURCE OUT.img
    std::vector<Category> types;          // empty: all six
    std::vector<std::string> extensions;  // lower case, no dot; empty: every extension
};

// Parses argv[1..]. 0 on success; otherwise 2 (bad usage) with a one-line message in `error`.
int ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// "photo,video" -> categories; unknown words are an error.
bool ParseTypeList(std::string_view text, std::vector<Category>& out, std::string& error);
// "jpg,.MP4" -> {"jpg", "mp4"}; empty entries are an error.
bool ParseExtensionList(std::string_view text, std::vector<std::string>& out, std::string& error);

const char* CommandName(Command command);
// The --help text of a command (kNone: the program's overview).
std::string UsageText(Command command);
std::string VersionText();

// SOURCE: "disk:N" (whole disk N), "disk:N:K" (the K-th record of disk N) or a path (image file or
// block device).
struct SourceSpec {
    enum class Kind { kWholeDisk, kDiskRecord, kPath };
    Kind kind = Kind::kPath;
    int disk = -1;
    int record = 0;  // 1-based, kDiskRecord only
    std::string path;
};
bool ParseSource(std::string_view text, SourceSpec& out, std::string& error);

}  // namespace qm::cli
