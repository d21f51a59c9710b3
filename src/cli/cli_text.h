// Text the command line prints: JSON, ISO 8601 times, origin names and progress lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qm::cli {

// A JSON string literal with its quotes. Bytes that are not valid UTF-8 (names from a damaged disk)
// become '?', control characters are escaped.
std::string JsonString(std::string_view text);

// Text from a disk made safe to print on a terminal: control characters (which could drive the
// terminal) and bytes that are not valid UTF-8 become '?'.
std::string PrintableText(std::string_view text);

// "2020-11-07T12:34:56Z" for a FILETIME (UTC); empty for 0 and for times outside years 1601..9999.
std::string IsoTimeFromFileTime(uint64_t fileTime);

// "quick-ntfs", "quick-fat", "deep-ntfs", "deep-fat", "carved"; "unknown" for anything else.
const char* OriginName(int32_t origin);

// percent x weight / 100, kept within 0..100.
int ShownPercent(int percent, int weight);

// One progress line of a scan: shown percent, done / total when the engine reports a total, the files
// found, and the time left once estimated (weights of 90 and more, seconds not negative). With
// `sectors` the done / total figures count sectors (the deep scan's sweep) and say so.
std::string ScanProgressText(int percent, int weight, int secondsLeft, uint64_t done, uint64_t total,
                             uint64_t found, bool sectors = false);
// One progress line of the image writer.
std::string ImageProgressText(int percent, uint64_t sectorsDone, uint64_t sectorsTotal, int secondsLeft);
// One progress line of a recovery.
std::string RecoverProgressText(size_t done, size_t total, size_t failed, std::string_view current);

// A progress line on stderr: redrawn in place on a terminal (at most every kTerminalIntervalMs);
// otherwise written as a plain line at most once per interval (the first update always), so logs stay
// short. Finish always shows the last text.
class ProgressLine {
public:
    ProgressLine(std::FILE* out, bool terminal, uint64_t (*clock)(), uint64_t plainIntervalMs = 3000);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Update(const std::string& text);
    // Ends the line: a terminal gets its newline; a plain stream gets the last text when it was not
    // written yet.
    void Finish();

    static constexpr uint64_t kTerminalIntervalMs = 100;

private:
    void Draw(const std::string& text);

    std::FILE* m_out;
    bool m_terminal;
    uint64_t (*m_clock)();
    uint64_t m_intervalMs;
    bool m_any = false;
    bool m_lastWritten = true;
    uint64_t m_lastPlainMs = 0;
    uint64_t m_lastDrawMs = 0;
    size_t m_drawnWidth = 0;
    std::string m_last;
};

}  // namespace qm::cli
