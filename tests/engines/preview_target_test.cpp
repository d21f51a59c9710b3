#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "engines/preview_target.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

int LogReport(void* context, int percent, int result) {
    static_cast<std::vector<std::pair<int, int>>*>(context)->emplace_back(percent, result);
    return 0;
}

// A folder holding something stands where the photo preview file goes: it is neither emptied nor
// replaced, the caller hears the failure at 100 and gets no path and no bytes.
TEST(PreviewTarget, AFolderAtTheTemporaryFilesNameIsAFailureThatLeavesItAlone) {
    test::ScopedDataHome home;
    const fs::path previewFile = Utf16ToUtf8(PreviewFilePath(PreviewKind::kPhotoFile));
    ASSERT_FALSE(previewFile.empty());
    fs::create_directories(previewFile);
    test::WriteFileBytes(previewFile / "keep.jpg", {1, 2, 3});

    char16_t path[kPreviewPathCapacity] = u"stale";
    std::vector<uint8_t> buffer(16, 0xCC);
    int byteCount = static_cast<int>(buffer.size());
    std::vector<std::pair<int, int>> reports;
    const int rc = [&] {
        PreviewTarget target(path, buffer.data(), byteCount, LogReport, &reports);
        return target.Open("photo.jpg", 3);
    }();
    EXPECT_NE(rc, kErrorSuccess);
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{100, rc}}));
    EXPECT_EQ(path[0], u'\0');
    EXPECT_EQ(byteCount, 0);
    EXPECT_EQ(test::ReadFileBytes(previewFile / "keep.jpg"), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qm
