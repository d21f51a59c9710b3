#include "platform/mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/device.h"

namespace qm {

namespace {

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// A decimal number of at most 32 bits, nothing else.
bool ParseDecimal(std::string_view text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// The fields of a line, one at a time, split at every space: two spaces in a row (a mount with an
// empty source) hold an empty field.
class FieldCursor {
public:
    explicit FieldCursor(std::string_view line) : m_rest(line) {}

    std::optional<std::string_view> Next() {
        if (m_done) return std::nullopt;
        const size_t space = m_rest.find(' ');
        const std::string_view field = m_rest.substr(0, space);
        if (space == std::string_view::npos) {
            m_done = true;
        } else {
            m_rest.remove_prefix(space + 1);
        }
        return field;
    }

private:
    std::string_view m_rest;
    bool m_done = false;
};

}  // namespace

std::string UnescapeMountField(std::string_view field) {
    std::string decoded;
    decoded.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i > 3 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
            const int byte = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (byte != 0) {
                decoded.push_back(static_cast<char>(byte));
                i += 3;
                continue;
            }
        }
        decoded.push_back(field[i]);
    }
    return decoded;
}

std::optional<MountInfoEntry> ParseMountInfoLine(std::string_view line) {
    FieldCursor cursor(line);
    // Mount ID to mount options, then the optional fields up to the lone "-", then type, source and
    // super options. A line cut short runs out of fields on the way; fields after the super options
    // would be a later kernel's addition and are ignored.
    std::optional<std::string_view> fields[9];
    for (size_t i = 0; i < 6; ++i) {
        if (!(fields[i] = cursor.Next())) return std::nullopt;
    }
    for (;;) {
        const std::optional<std::string_view> optional = cursor.Next();
        if (!optional) return std::nullopt;
        if (*optional == "-") break;
    }
    for (size_t i = 6; i < 9; ++i) {
        if (!(fields[i] = cursor.Next())) return std::nullopt;
    }
    MountInfoEntry entry;
    const std::string_view number = *fields[2];
    const size_t colon = number.find(':');
    if (!ParseDecimal(*fields[0], entry.mountId) || !ParseDecimal(*fields[1], entry.parentId) ||
        colon == std::string_view::npos || !ParseDecimal(number.substr(0, colon), entry.major) ||
        !ParseDecimal(number.substr(colon + 1), entry.minor)) {
        return std::nullopt;
    }
    entry.root = UnescapeMountField(*fields[3]);
    entry.mountPoint = UnescapeMountField(*fields[4]);
    entry.mountOptions = *fields[5];
    entry.fsType = UnescapeMountField(*fields[6]);
    entry.source = UnescapeMountField(*fields[7]);
    entry.superOptions = *fields[8];
    return entry;
}

std::vector<MountInfoEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountInfoEntry> entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (auto entry = ParseMountInfoLine(text.substr(0, end))) entries.push_back(std::move(*entry));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return entries;
}

std::optional<std::string> MountOptionValue(std::string_view options, std::string_view name) {
    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
        const size_t equals = option.find('=');
        if (UnescapeMountField(option.substr(0, equals)) != name) continue;
        if (equals == std::string_view::npos) return std::string();
        return UnescapeMountField(option.substr(equals + 1));
    }
    return std::nullopt;
}

std::optional<std::vector<MountInfoEntry>> ReadMountInfo(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    // The kernel builds the text a page at a time as it is read; its size is known only at the end.
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (text.size() + static_cast<size_t>(got) > kMaxMountInfoBytes) return std::nullopt;
        text.append(chunk, static_cast<size_t>(got));
    }
    return ParseMountInfo(text);
}

std::optional<MountInfoEntry> MountHoldingPath(const std::vector<MountInfoEntry>& mounts, std::string_view path) {
    const MountInfoEntry* best = nullptr;
    for (const MountInfoEntry& mount : mounts) {
        const std::string_view point = mount.mountPoint;
        if (point.empty() || point.front() != '/' || path.substr(0, point.size()) != point) continue;
        // "/mnt/card" holds "/mnt/card" and "/mnt/card/x", not "/mnt/cards".
        const bool holds = point.size() == 1 || path.size() == point.size() || path[point.size()] == '/';
        if (holds && (best == nullptr || point.size() >= best->mountPoint.size())) best = &mount;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace qm
