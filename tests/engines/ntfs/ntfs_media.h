// File contents for the NTFS end-to-end suites: text of a chosen length, and media made by the real
// tools (ffmpeg, ImageMagick).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qm::test {

inline std::vector<uint8_t> Text(size_t length, const std::string& seed) {
    std::string out;
    while (out.size() < length) out += seed + " " + std::to_string(out.size()) + "\n";
    out.resize(length);
    return {out.begin(), out.end()};
}

// Media made by the real tools into `folder`; names of the files that could be made.
inline std::vector<std::string> MakeMedia(const std::filesystem::path& folder) {
    std::vector<std::string> made;
    const std::string dir = "'" + folder.string() + "'";
    if (HaveTool("ffmpeg")) {
        const struct {
            const char* name;
            const char* args;
        } clips[] = {
            {"clip.mp4", "-f lavfi -i testsrc=duration=2:size=320x240:rate=15 -pix_fmt yuv420p"},
            {"clip.avi", "-f lavfi -i testsrc=duration=1:size=160x120:rate=10"},
            {"tone.wav", "-f lavfi -i sine=frequency=440:duration=1"},
        };
        for (const auto& c : clips) {
            if (Run("ffmpeg -nostdin -loglevel error -y " + std::string(c.args) + " " + dir + "/" + c.name) == 0) {
                made.push_back(c.name);
            }
        }
    }
    if (HaveTool("convert")) {
        if (Run("convert -size 400x300 plasma:fractal -seed 7 " + dir + "/photo.jpg") == 0) made.push_back("photo.jpg");
        if (Run("convert -size 64x64 gradient:red-blue " + dir + "/icon.png") == 0) made.push_back("icon.png");
    }
    return made;
}

}  // namespace qm::test
