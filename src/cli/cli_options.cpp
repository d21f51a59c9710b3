/*
 * Turns the command line into an Options value and produces the usage and version texts.
 * ParseArguments reads the words left to right. The first free word picks the command, and each
 * option is checked against the table AcceptsOf gives for the command seen so far. The remaining
 * words are counted as positionals once all words are read. Type and extension lists go through
 * SplitCommas into ParseTypeList and ParseExtensionList, and ParseSource separately reads a SOURCE
 * word into either a path or disk numbers. Failures return 2 (or false) with a message in error,
 * while help and version skip the final checks.
 */
#include "cli/cli_options.h"

#include <charconv>
#include <climits>

#include "platform/text.h"

#ifndef QUILLMOOR_VERSION
// This is the version text VersionText prints when the build defines none.
#define QUILLMOOR_VERSION "0.0.0"
#endif

namespace qm::cli {
namespace {

// Accepts 0 and up, and only when the whole text is digits. from_chars takes no spaces and no '+',
// and a value too large for int fails; on any failure, value keeps what it had.
bool ParsePositive(std::string_view text, int& value) {
    if (text.empty()) return false;
    int parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars reads a leading '-', so negative values are refused here.
    if (ec != std::errc() || end != text.data() + text.size() || parsed < 0) return false;
    value = parsed;
    return true;
}

// Only spaces are trimmed; tabs stay part of the word.
std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// "photo, video" -> {"photo", "video"}: spaces around an entry are allowed, as people type lists.
std::vector<std::string_view> SplitCommas(std::string_view text) {
    // Empty fields are kept: "" gives one empty part, and "jpg,,png" or "jpg," each give an empty
    // part, which the list parsers then judge.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        parts.push_back(
            TrimSpaces(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Matches are exact and case-sensitive, so "Scan" gives kNone.
Command CommandFromWord(std::string_view word) {
    if (word == "disks") return Command::kDisks;
    if (word == "scan") return Command::kScan;
    if (word == "list") return Command::kList;
    if (word == "recover") return Command::kRecover;
    if (word == "image") return Command::kImage;
    return Command::kNone;
}

// Which options a command takes.
struct Accepts {
    // keepPaths also admits --report, so both options belong to recover only.
    bool json = false, quick = false, fresh = false, partition = false, to = false, filters = false, keepPaths = false;
};

// The table for kNone admits nothing, so an option placed before the command word is refused:
// "--json disks" fails as an unknown option.
Accepts AcceptsOf(Command command) {
    Accepts a;
    switch (command) {
        case Command::kDisks: a.json = true; break;
        case Command::kScan: a.quick = a.fresh = a.partition = true; break;
        case Command::kList: a.json = a.quick = a.partition = a.filters = true; break;
        case Command::kRecover: a.quick = a.fresh = a.partition = a.to = a.filters = a.keepPaths = true; break;
        case Command::kImage: a.partition = true; break;
        case Command::kNone: break;
    }
    return a;
}

}  // namespace

bool ParseTypeList(std::string_view text, std::vector<Category>& out, std::string& error) {
    // out is cleared first, so a second --types replaces the first list.
    out.clear();
    for (std::string_view word : SplitCommas(text)) {
        Category category{};
        // Names match in any case, and the error repeats the word as it was typed.
        if (!CategoryFromName(AsciiLower(word), category)) {
            error = "unknown type '" + std::string(word) +
                    "' (the types are photo, audio, video, document, archive, others)";
            return false;
        }
        bool seen = false;
        // Duplicates are dropped and the first order is kept: "photo,video,photo" gives photo,
        // video.
        for (Category c : out) seen = seen || c == category;
        if (!seen) out.push_back(category);
    }
    return true;
}

bool ParseExtensionList(std::string_view text, std::vector<std::string>& out, std::string& error) {
    out.clear();
    for (std::string_view word : SplitCommas(text)) {
        while (!word.empty() && word.front() == '.') word.remove_prefix(1);
        // Leading dots are stripped, so ".jpg" reads as jpg. An empty word or one with an inner
        // dot, such as "tar.gz", fails the whole list.
        if (word.empty() || word.find('.') != std::string_view::npos) {
            error = "bad extension list '" + std::string(text) + "' (write it as jpg,png,mp4)";
            return false;
        }
        // Extensions are stored in lower case.
        out.push_back(AsciiLower(word));
    }
    return true;
}

int ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error) {
    // options is reset first, so nothing from an earlier call survives. The return is 0 on success
    // and 2 on any usage error.
    options = Options{};
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-", any word not starting with '-', and every word after "--" count as words
        // rather than options.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            // Only the first word, before any positional and before "--", can be the command.
            // After "--" even a command word is positional, and the run then ends in "no command
            // given".
            if (options.command == Command::kNone && positional.empty() && !optionsEnded) {
                options.command = CommandFromWord(arg);
                if (options.command == Command::kNone) {
                    error = "unknown command '" + arg + "' (try quillmoor-cli --help)";
                    return 2;
                }
                continue;
            }
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version are taken with any command or none, and they never fail.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version" || arg == "-V") {
            options.version = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // Only long options take "=value"; "-t=x" stays one name and is refused as unknown.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // The accepted options are worked out for each option from the command read so far.
        const Accepts accepts = AcceptsOf(options.command);
        const char* commandWord = CommandName(options.command);
        // Without "=", the next word is taken as the value whatever it looks like: "--to --json"
        // sets the destination to "--json".
        auto takeValue = [&](std::string& out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option '" + name + "' needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // A flag given with a value, such as "--json=1", is refused.
        auto refuseValue = [&]() {
            if (hasValue) error = "option '" + name + "' takes no value";
            return !hasValue;
        };
        if (name == "--json" && accepts.json) {
            if (!refuseValue()) return 2;
            options.json = true;
        } else if (name == "--quick" && accepts.quick) {
            if (!refuseValue()) return 2;
            options.depth = ScanDepth::kQuick;
        } else if (name == "--fresh" && accepts.fresh) {
            if (!refuseValue()) return 2;
            options.fresh = true;
        } else if (name == "--report" && accepts.keepPaths) {
            // An empty name, as in "--report=", is refused here.
            if (!takeValue(options.reportPath)) return 2;
            if (options.reportPath.empty()) {
                error = "option '--report' needs a file name";
                return 2;
            }
        } else if (name == "--keep-paths" && accepts.keepPaths) {
            if (!refuseValue()) return 2;
            options.keepPaths = true;
        } else if ((name == "--to" || name == "-t") && accepts.to) {
            if (!takeValue(options.destination)) return 2;
            if (options.destination.empty()) {
                error = "option '--to' needs a folder";
                return 2;
            }
        } else if (name == "--partition" && accepts.partition) {
            std::string text;
            if (!takeValue(text)) return 2;
            // ParsePositive lets 0 through, so record 0 is refused here.
            if (!ParsePositive(text, options.partition) || options.partition == 0) {
                error = "option '--partition' needs a record number from 1 on, not '" + text + "'";
                return 2;
            }
        } else if (name == "--types" && accepts.filters) {
            std::string text;
            // takeValue or ParseTypeList sets error, depending on which one failed.
            if (!takeValue(text) || !ParseTypeList(text, options.types, error)) return 2;
        } else if (name == "--ext" && accepts.filters) {
            std::string text;
            if (!takeValue(text) || !ParseExtensionList(text, options.extensions, error)) return 2;
        } else {
            // Once a command is known, the hint points at that command's own help.
            error = options.command == Command::kNone
                        ? "unknown option '" + name + "' (try quillmoor-cli --help)"
                        : "unknown option '" + name + "' for '" + commandWord + "' (try quillmoor-cli " +
                              commandWord + " --help)";
            return 2;
        }
    }
    // Help and version skip the count checks, so "recover --help" needs no SOURCE.
    if (options.help || options.version) return 0;

    // Positional counts: none for disks, SOURCE for scan, list and recover, and SOURCE plus
    // OUT.img for image.
    size_t wanted = 0;
    switch (options.command) {
        case Command::kNone:
            error = "no command given (try quillmoor-cli --help)";
            return 2;
        case Command::kDisks: wanted = 0; break;
        case Command::kScan:
        case Command::kList:
        case Command::kRecover: wanted = 1; break;
        case Command::kImage: wanted = 2; break;
    }
    const std::string commandWord = CommandName(options.command);
    if (positional.size() < wanted) {
        error = wanted == 2 ? "'image' needs SOURCE and OUT.img" : "'" + commandWord + "' needs a SOURCE";
        return 2;
    }
    // Only the first surplus word is named: "scan a b" reports 'b'.
    if (positional.size() > wanted) {
        error = "unexpected argument '" + positional[wanted] + "' for '" + commandWord + "'";
        return 2;
    }
    if (wanted >= 1) options.source = positional[0];
    if (wanted == 2) options.imagePath = positional[1];
    // This is checked last, so a missing SOURCE is reported before a missing --to.
    if (options.command == Command::kRecover && options.destination.empty()) {
        error = "'recover' needs --to DIR";
        return 2;
    }
    return 0;
}

const char* CommandName(Command command) {
    switch (command) {
        case Command::kDisks: return "disks";
        case Command::kScan: return "scan";
        case Command::kList: return "list";
        case Command::kRecover: return "recover";
        case Command::kImage: return "image";
        case Command::kNone: break;
    }
    // kNone gives an empty name.
    return "";
}

std::string UsageText(Command command) {
    // Appended to the text of each command that takes a SOURCE.
    static const char* const kSource =
        "SOURCE is an image file, disk:N (every record of disk N), disk:N:K (record K of disk N, numbered\n"
        "as 'disks' prints them) or a block device such as /dev/sdb1. An image file that holds a partition\n"
        "table is a disk: every record is used, --partition K picks one.\n";
    switch (command) {
        case Command::kDisks:
            return "Usage: quillmoor-cli disks [--json]\n"
                   "Lists the disks and their records (NTFS and FAT partitions, unallocated space, bare disks).\n"
                   "  --json    one JSON array instead of the table\n";
        case Command::kScan:
            return std::string("Usage: quillmoor-cli scan SOURCE [--quick] [--fresh] [--partition K]\n"
                               "Scans SOURCE for deleted files and keeps the result in a scan log. The default\n"
                               "deep scan reads the file system's records, then sweeps its free space (the whole\n"
                               "region when there is no NTFS or FAT) for lost folders and files of known types.\n"
                               "  --quick          only the quick scan of the file system's metadata (NTFS, FAT)\n"
                               "  --fresh          start the deep scan afresh instead of resuming an\n"
                               "                   interrupted one\n"
                               "  --partition K    record K of an image file with a partition table\n"
                               "Progress goes to stderr. Ctrl-C stops, keeps what was found and saves where the\n"
                               "deep scan stood: the next scan of SOURCE resumes there (exit status 130).\n") +
                   kSource;
        case Command::kList:
            return std::string("Usage: quillmoor-cli list SOURCE [--types LIST] [--ext LIST] [--json]\n"
                               "Lists the files found by the last deep scan of SOURCE, or with --quick its last\n"
                               "quick scan (falling back to the last quick scan, and scanning first when there\n"
                               "is none). The origin says which scan found a file: quick-ntfs, quick-fat,\n"
                               "deep-ntfs, deep-fat or carved.\n"
                               "  --types LIST     photo,audio,video,document,archive,others (default: all)\n"
                               "  --ext LIST       only these extensions, e.g. jpg,png\n"
                               "  --json           one JSON array instead of the table, with each file's\n"
                               "                   first byte on the source (firstByte)\n"
                               "  --quick          use (or run) the quick scan instead of the deep scan\n"
                               "  --partition K    record K of an image file with a partition table\n") +
                   kSource;
        case Command::kRecover:
            return std::string("Usage: quillmoor-cli recover SOURCE --to DIR [--types LIST] [--ext LIST]\n"
                               "                    [--keep-paths] [--report FILE] [--quick] [--fresh]\n"
                               "                    [--partition K]\n"
                               "Recovers the files found on SOURCE into DIR/<category>/<name>; a name that is\n"
                               "taken gets (1), (2), ... before its extension. DIR must not lie on SOURCE.\n"
                               "  --to DIR         destination folder (created when missing)\n"
                               "  --keep-paths     recreate each file's folders, as 'list' prints them, in\n"
                               "                   DIR/<category>/ (names made safe; links never followed)\n"
                               "  --report FILE    write a DFXML report of the recovered files: names, paths,\n"
                               "                   sizes, times, origins, byte runs on SOURCE, SHA-256\n"
                               "  --types LIST     photo,audio,video,document,archive,others (default: all)\n"
                               "  --ext LIST       only these extensions, e.g. jpg,png\n"
                               "  --fresh          scan again instead of using the last scan\n"
                               "  --quick          use (or run) the quick scan instead of the deep scan\n"
                               "  --partition K    record K of an image file with a partition table\n"
                               "Exit status: 0 all recovered, 1 some failed, 2 bad usage or unreadable\n"
                               "source, 130 stopped by Ctrl-C.\n") +
                   kSource;
        case Command::kImage:
            return std::string("Usage: quillmoor-cli image SOURCE OUT.img [--partition K]\n"
                               "Copies SOURCE sector by sector into the raw image file OUT.img, which can be\n"
                               "scanned later instead of the device. OUT.img must not lie on SOURCE, and its\n"
                               "file system must be able to hold it.\n") +
                   kSource;
        case Command::kNone: break;
    }
    // kNone gets the general usage text.
    return "Usage: quillmoor-cli COMMAND [OPTIONS]\n"
           "Finds and recovers deleted photos, audio, video and other files. The source is only read.\n"
           "\n"
           "Commands:\n"
           "  disks                     list disks and partitions\n"
           "  scan SOURCE               scan for deleted files\n"
           "  list SOURCE               list the files the last scan found\n"
           "  recover SOURCE --to DIR   recover the files found into DIR\n"
           "  image SOURCE OUT.img      save a disk or partition as an image file\n"
           "\n"
           "  --help      help (also after a command: quillmoor-cli recover --help)\n"
           "  --version   the program's version\n";
}

// Ends with a newline, like the usage texts.
std::string VersionText() { return std::string("quillmoor-cli ") + QUILLMOOR_VERSION + "\n"; }

bool ParseSource(std::string_view text, SourceSpec& out, std::string& error) {
    // out is reset first, so a failed parse leaves it at its defaults.
    out = SourceSpec{};
    if (text.empty()) {
        error = "SOURCE is empty";
        return false;
    }
    constexpr std::string_view kDiskPrefix = "disk:";
    // The prefix is case-sensitive: "Disk:1", like any other text, is taken as a path without
    // further checks.
    if (text.substr(0, kDiskPrefix.size()) != kDiskPrefix) {
        out.kind = SourceSpec::Kind::kPath;
        out.path = std::string(text);
        return true;
    }
    const std::string_view rest = text.substr(kDiskPrefix.size());
    const size_t colon = rest.find(':');
    const std::string_view diskText = rest.substr(0, colon);
    // Disk number 0 is accepted; "disk:2" gives disk 2 as a whole disk.
    if (!ParsePositive(diskText, out.disk)) {
        error = "bad disk number in '" + std::string(text) + "' (write disk:N or disk:N:K)";
        return false;
    }
    if (colon == std::string_view::npos) {
        out.kind = SourceSpec::Kind::kWholeDisk;
        return true;
    }
    // "disk:2:3" gives record 3. "disk:2:" fails because the record text is empty, and
    // "disk:2:3:4" fails because ':' stops the number before the end; record 0 also fails.
    if (!ParsePositive(rest.substr(colon + 1), out.record) || out.record == 0) {
        error = "bad record number in '" + std::string(text) + "' (records count from 1, as 'disks' prints them)";
        return false;
    }
    out.kind = SourceSpec::Kind::kDiskRecord;
    return true;
}

}  // namespace qm::cli
