/*
 * Computes SHA-256 digests and writes the recovery report as one DFXML document. Sha256 keeps a
 * partial 64-byte block in m_buffer and compresses each full block into m_state; HexDigest pads
 * the message and reads the state out as hex. Sha256OfDescriptor streams a descriptor through it.
 * XmlText escapes every piece of text the report carries, checking each UTF-8 sequence with
 * Utf8Length first. DfxmlReport builds a fixed header, then one fileobject per ReportFile in the
 * order given.
 */
#include "cli/report.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

namespace qm::cli {
namespace {

// The 64 constants of the standard, added one per round in Block's compression loop.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotate right by n bits; callers pass only shift counts from 2 to 25, so neither shift reaches
// 32.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Length in bytes of the UTF-8 sequence at `text[i]`, or 0 when it is not a valid one.
size_t Utf8Length(std::string_view text, size_t i) {
    // The caller guarantees that i < text.size(). A lead byte of 10xxxxxx or 11111xxx matches none
    // of the forms below, so it returns 0.
    const auto b = static_cast<uint8_t>(text[i]);
    size_t n = 0;
    uint32_t code = 0;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) { n = 2; code = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; code = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; code = b & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid rather than read past the end.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<uint8_t>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        code = (code << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and the two non-characters XML 1.0 excludes are not kept.
    if ((n == 2 && code < 0x80) || (n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) {
        // Example: C3 A9 gives code 0xE9, which is at least 0x80, so the result is 2. The overlong
        // C0 80 gives code 0 and is rejected.
        return 0;
    }
    return n;
}

}  // namespace

// The standard's eight starting hash words; HexDigest reads m_state out after the last block.
Sha256::Sha256()
    : m_state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Compresses one 64-byte block. The bytes are read as big-endian words and expanded to a 64-word
// schedule. After 64 rounds the working variables are added into m_state modulo 2^32.
void Sha256::Block(const uint8_t* block) {
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
        w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) | (uint32_t{block[4 * i + 2]} << 8) |
               uint32_t{block[4 * i + 3]};
    }
    for (size_t i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Copies the state so the rounds work on locals; m_state changes only in the final addition.
    auto [a, b, c, d, e, f, g, h] = m_state;
    for (size_t i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<uint32_t, 8> add = {a, b, c, d, e, f, g, h};
    for (size_t i = 0; i < 8; ++i) m_state[i] += add[i];
}

// Counts all input bytes in m_bytes before buffering, because HexDigest needs the total message
// length. A block is compressed only when the buffer fills, so a tail shorter than 64 bytes waits
// in m_buffer.
void Sha256::Update(const uint8_t* data, size_t length) {
    m_bytes += length;
    while (length > 0) {
        const size_t take = std::min(length, m_buffer.size() - m_buffered);
        std::copy(data, data + take, m_buffer.begin() + static_cast<std::ptrdiff_t>(m_buffered));
        m_buffered += take;
        data += take;
        length -= take;
        if (m_buffered == m_buffer.size()) {
            Block(m_buffer.data());
            m_buffered = 0;
        }
    }
}

std::string Sha256::HexDigest() {
    // The bit length is taken before padding, because the padding goes through Update and also
    // raises m_bytes.
    const uint64_t bits = m_bytes * 8;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero = 0;
    while (m_buffered != 56) Update(&zero, 1);
    std::array<uint8_t, 8> length{};
    // The bit count is stored big-endian, most significant byte first.
    for (size_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // This brings the buffer to exactly 64 bytes, so Update compresses the final block.
    Update(length.data(), length.size());
    std::string hex;
    char digits[9];
    for (const uint32_t word : m_state) {
        std::snprintf(digits, sizeof digits, "%08x", word);
        hex += digits;
    }
    return hex;
}

// pread from an explicit offset starting at 0 reads the whole content no matter where the
// descriptor's file position stands, and leaves that position untouched.
std::optional<std::string> Sha256OfDescriptor(int fd) {
    Sha256 hash;
    std::vector<uint8_t> buffer(1u << 16);
    uint64_t offset = 0;
    while (true) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0) {
            // A read interrupted by a signal is retried at the same offset; any other error
            // abandons the digest.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        hash.Update(buffer.data(), static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
    return hash.HexDigest();
}

std::string XmlText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto b = static_cast<uint8_t>(c);
        const size_t n = Utf8Length(text, i);
        // An invalid UTF-8 lead byte, a control byte other than tab, or DEL is written as "\xNN"
        // one byte at a time, and scanning resumes at the next byte. Example: a newline becomes
        // "\x0A".
        if (n == 0 || (b < 0x20 && c != '\t') || b == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
            ++i;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A valid multi-byte sequence is copied whole; the switch only ever matches ASCII
            // bytes.
            default: out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string DfxmlReport(std::string_view source, std::string_view commandLine, std::string_view version,
                        const std::vector<ReportFile>& files) {
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<dfxml xmlns='http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML'\n"
        "       xmlns:dc='http://purl.org/dc/elements/1.1/' version='1.0'>\n"
        "  <metadata><dc:type>Recovery report</dc:type></metadata>\n"
        "  <creator version='1.0'>\n"
        "    <program>quillmoor-cli</program>\n"
        "    <version>" + XmlText(version) + "</version>\n"
        "    <execution_environment><command_line>" + XmlText(commandLine) + "</command_line></execution_environment>\n"
        "  </creator>\n"
        "  <source><image_filename>" + XmlText(source) + "</image_filename></source>\n";
    for (const ReportFile& f : files) {
        xml += "  <fileobject>\n";
        xml += "    <filename>" + XmlText(f.originalPath) + "</filename>\n";
        xml += "    <recovered_filename>" + XmlText(f.recoveredPath) + "</recovered_filename>\n";
        xml += "    <filesize>" + std::to_string(f.size) + "</filesize>\n";
        // The time elements are left out when the value is empty; their text is inserted as given.
        if (!f.modified.empty()) xml += "    <mtime>" + f.modified + "</mtime>\n";
        if (!f.created.empty()) xml += "    <crtime>" + f.created + "</crtime>\n";
        if (!f.accessed.empty()) xml += "    <atime>" + f.accessed + "</atime>\n";
        xml += "    <origin>" + XmlText(f.origin) + "</origin>\n";
        xml += "    <category>" + XmlText(f.category) + "</category>\n";
        // The byte_runs element appears only when the data's location on the source is known.
        if (!f.runs.empty()) {
            xml += "    <byte_runs>\n";
            for (const ReportRun& run : f.runs) {
                xml += "      <byte_run file_offset='" + std::to_string(run.fileOffset) + "' img_offset='" +
                       std::to_string(run.imageOffset) + "' len='" + std::to_string(run.length) + "'/>\n";
            }
            xml += "    </byte_runs>\n";
        }
        xml += "    <hashdigest type='sha256'>" + f.sha256 + "</hashdigest>\n";
        xml += "  </fileobject>\n";
    }
    xml += "</dfxml>\n";
    return xml;
}

}  // namespace qm::cli
