// The recovery report: one DFXML document (the XML that fiwalk and PhotoRec's report.xml write) with a
// fileobject per recovered file, and the SHA-256 that goes into it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::cli {

// FIPS 180-4 SHA-256, fed in pieces.
class Sha256 {
public:
    Sha256();
    void Update(const uint8_t* data, size_t length);
    // Lower-case hex of the digest; the object is spent afterwards.
    std::string HexDigest();

private:
    void Block(const uint8_t* block);
    std::array<uint32_t, 8> m_state{};
    std::array<uint8_t, 64> m_buffer{};
    size_t m_buffered = 0;
    uint64_t m_bytes = 0;
};

// SHA-256 of what a descriptor reads from its start; nothing on a read error.
std::optional<std::string> Sha256OfDescriptor(int fd);

// Text made safe for XML character data and attribute values: markup characters escaped, and
// characters XML 1.0 cannot hold (control characters, bytes that are not UTF-8) written as "\xNN".
std::string XmlText(std::string_view text);

struct ReportRun {
    uint64_t fileOffset = 0;
    uint64_t imageOffset = 0;
    uint64_t length = 0;
};

struct ReportFile {
    std::string originalPath;   // folder path and name as `list` prints them
    std::string recoveredPath;  // where it was written
    uint64_t size = 0;
    std::string modified, created, accessed;  // ISO 8601 UTC, empty when unknown
    std::string origin;
    std::string category;
    std::vector<ReportRun> runs;  // where its data lies on the source; empty when not known
    std::string sha256;
};

// The whole document.
std::string DfxmlReport(std::string_view source, std::string_view commandLine, std::string_view version,
                        const std::vector<ReportFile>& files);

}  // namespace qm::cli
