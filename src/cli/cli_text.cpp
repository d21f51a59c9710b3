/*
 * Formats what the command line prints: JSON string literals and terminal-safe text made from disk
 * names, UTC ISO times from FILETIME values, origin names, and one-line progress texts for scans,
 * imaging and recovery. Both text cleaners first pass the bytes through a UTF-8 to UTF-16 round
 * trip, then escape or replace control characters. ProgressLine decides when a progress text is
 * written: on a terminal it redraws one line in place, and on other streams it writes whole lines
 * at intervals. Update and Finish share the last text and a flag saying whether that text reached
 * the stream, so Finish can show a text that throttling held back. Finish resets that state, so a
 * later Update starts a new line.
 */
#include "cli/cli_text.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "model/found_item.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "storage/format_text.h"

namespace qm::cli {

std::string JsonString(std::string_view text) {
    // The round trip turns malformed UTF-8 into '?', so the output is always valid JSON text.
    const std::string clean = Utf16ToUtf8(Utf8ToUtf16(text));
    std::string out;
    out.reserve(clean.size() + 2);
    out.push_back('"');
    for (const char c : clean) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string PrintableText(std::string_view text) {
    std::string clean = Utf16ToUtf8(Utf8ToUtf16(text));
    for (char& c : clean) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    // C1 controls (U+0080..U+009F) arrive as 0xC2 0x80..0x9F; a terminal acts on some of them.
    for (size_t i = 0; i + 1 < clean.size(); ++i) {
        if (static_cast<unsigned char>(clean[i]) == 0xC2 && static_cast<unsigned char>(clean[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
            clean.replace(i, 2, "?");
        }
    }
    return clean;
}

std::string IsoTimeFromFileTime(uint64_t fileTime) {
    // 0 means no time is known; the empty result lets the JSON hold "" and the table show "-".
    if (fileTime == 0) return {};
    const int64_t seconds = UnixFromFileTime(fileTime);
    const auto unixSeconds = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&unixSeconds, &parts) == nullptr) return {};
    const int year = parts.tm_year + 1900;
    // Four-digit years only, so the text keeps its fixed width; gmtime_r returns null when the
    // seconds do not fit a year.
    if (year < 1601 || year > 9999) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

const char* OriginName(int32_t origin) {
    switch (origin) {
        case kOriginQuickNtfs: return "quick-ntfs";
        case kOriginQuickFat: return "quick-fat";
        case kOriginDeepNtfs: return "deep-ntfs";
        case kOriginDeepFat: return "deep-fat";
        case kOriginCarving: return "carved";
        default: break;
    }
    return "unknown";
}

int ShownPercent(int percent, int weight) {
    // The product is taken in 64 bits so it cannot overflow an int; 50 % at weight 90 shows 45,
    // and 250 at weight 100 is clamped to 100.
    const int64_t shown = static_cast<int64_t>(percent) * weight / 100;
    return static_cast<int>(std::clamp<int64_t>(shown, 0, 100));
}

std::string ScanProgressText(int percent, int weight, int secondsLeft, uint64_t done, uint64_t total,
                             uint64_t found, bool sectors) {
    std::string text = "Scanning: " + std::to_string(ShownPercent(percent, weight)) + "%";
    // A total of 0 means the engine counts nothing, so only the percent is shown.
    if (total != 0) {
        text += "  " + std::to_string(done) + " / " + std::to_string(total) + (sectors ? " sectors" : " done");
        text += "  " + std::to_string(found) + (found == 1 ? " item found" : " items found");
    }
    if (weight >= 90 && secondsLeft >= 0) text += "  time left " + Utf16ToUtf8(FormatDuration(secondsLeft));
    return text;
}

std::string ImageProgressText(int percent, uint64_t sectorsDone, uint64_t sectorsTotal, int secondsLeft) {
    std::string text = "Imaging: " + std::to_string(std::clamp(percent, 0, 100)) + "%  " +
                       std::to_string(sectorsDone) + " / " + std::to_string(sectorsTotal) + " sectors";
    if (secondsLeft >= 0) text += "  time left " + Utf16ToUtf8(FormatDuration(secondsLeft));
    return text;
}

std::string RecoverProgressText(size_t done, size_t total, size_t failed, std::string_view current) {
    // An empty recovery counts as complete; the division truncates, so 2 of 3 files shows 66.
    const size_t percent = total == 0 ? 100 : done * 100 / total;
    std::string text = "Recovering: " + std::to_string(percent) + "%  " + std::to_string(done) + " / " +
                       std::to_string(total) + " files";
    if (failed != 0) text += ", " + std::to_string(failed) + " failed";
    if (!current.empty()) text += "  " + std::string(current);
    return text;
}

ProgressLine::ProgressLine(std::FILE* out, bool terminal, uint64_t (*clock)(), uint64_t plainIntervalMs)
    : m_out(out), m_terminal(terminal), m_clock(clock != nullptr ? clock : &TickMs), m_intervalMs(plainIntervalMs) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Draw(const std::string& text) {
    // Long paths would wrap and break the in-place redraw; keep the line within 120 columns.
    std::string shown = text.size() > 120 ? text.substr(0, 117) + "..." : text;
    const size_t width = shown.size();
    // Spaces cover what is left of a longer previous line. Only the unpadded width is kept, since
    // trailing spaces show nothing.
    if (width < m_drawnWidth) shown.append(m_drawnWidth - width, ' ');
    std::fprintf(m_out, "\r%s", shown.c_str());
    std::fflush(m_out);
    m_drawnWidth = width;
    m_any = true;
    m_lastWritten = true;
}

void ProgressLine::Update(const std::string& text) {
    const uint64_t now = m_clock();
    if (m_terminal) {
        // Text already on screen is not drawn again, whatever the clock says.
        if (text == m_last && m_lastWritten) return;
        m_last = text;
        // An engine may report every 64 KiB, millions of times on a big disk; a terminal is redrawn at
        // most every kTerminalIntervalMs, and Finish draws the last text.
        if (!m_any || now - m_lastDrawMs >= kTerminalIntervalMs) {
            Draw(text);
            m_lastDrawMs = now;
        } else {
            m_lastWritten = false;
        }
        return;
    }
    m_last = text;
    // On a plain stream nothing is overwritten: one line per interval, 3000 ms by default.
    if (!m_any || now - m_lastPlainMs >= m_intervalMs) {
        std::fprintf(m_out, "%s\n", text.c_str());
        std::fflush(m_out);
        m_lastPlainMs = now;
        m_any = true;
        m_lastWritten = true;
        return;
    }
    m_lastWritten = false;
}

void ProgressLine::Finish() {
    if (m_terminal) {
        if (!m_lastWritten && !m_last.empty()) Draw(m_last);
        // A newline is written only after something was drawn, so an unused line adds no blank
        // line.
        if (m_any) std::fputc('\n', m_out);
    } else if (!m_lastWritten && !m_last.empty()) {
        std::fprintf(m_out, "%s\n", m_last.c_str());
    }
    std::fflush(m_out);
    m_any = false;
    m_lastWritten = true;
    m_drawnWidth = 0;
    m_last.clear();
}

}  // namespace qm::cli
