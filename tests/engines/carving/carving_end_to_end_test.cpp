// A card of real photos, audio and video among random data and zeros: every file is carved at its
// first sector, named by it, and recovered byte for byte.
#include <gtest/gtest.h>

#include <iostream>

#include "carving_fixtures.h"

namespace qm::test {
namespace {

TEST(CarvingEndToEnd, EveryPlantedFileComesBackByteExact) {
    std::vector<std::string> skipped;
    const auto& media = CarvingMediaSet(&skipped);
    for (const std::string& s : skipped) std::cout << "[ no sample ] " << s << "\n";
    if (media.empty()) GTEST_SKIP() << "neither ffmpeg nor ImageMagick is available";

    ImageBuilder builder;
    std::vector<uint64_t> starts;
    uint32_t seed = 11;
    for (const CarvingMedia& m : media) {
        // Random data before, the file's own zero slack after, then a stretch of zeros.
        builder.AddRandom(3 + seed % 5, seed);
        starts.push_back(builder.Add(m.bytes));
        builder.AddZeros(1 + seed % 3);
        ++seed;
    }
    builder.AddRandom(8, 99);
    CarvingImage image(builder.Data());
    ASSERT_EQ(image.Sweep(), 0);

    for (size_t i = 0; i < media.size(); ++i) {
        const CarvingMedia& m = media[i];
        const std::string name = std::to_string(starts[i]) + "." + m.extension;
        SCOPED_TRACE(m.label + " planted at sector " + std::to_string(starts[i]) + " as " + name);
        const FoundItem* item = image.Item(name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->origin, kOriginCarving);
        EXPECT_EQ(item->location, starts[i]);
        EXPECT_EQ(item->size, m.bytes.size());
        Bytes recovered;
        EXPECT_EQ(image.Recover(*item, recovered), 0);
        EXPECT_EQ(Sha256OfBytes(recovered), Sha256OfBytes(m.bytes));
    }
}

}  // namespace
}  // namespace qm::test
