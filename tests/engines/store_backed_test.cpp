// The answers every store-backed engine gives before a scan and for bad arguments, checked once for
// each engine so that a caller holding any of them sees the same behaviour.
#include <gtest/gtest.h>

#include <vector>

#include "engines/fat/fast_fat_recovery.h"
#include "engines/ntfs/fast_ntfs_recovery.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace qm {
namespace {

// home is declared before engine, so the data home is redirected before each engine is constructed
// and stays in place until after that engine is destroyed.
template <typename Engine>
class StoreBackedEngine : public ::testing::Test {
protected:
    test::ScopedDataHome home;
    Engine engine;
};

using Engines = ::testing::Types<CFastNtfsRecovery, CFastFatRecovery>;
// Each typed test runs once for the NTFS engine and once for the FAT engine.
TYPED_TEST_SUITE(StoreBackedEngine, Engines);

TYPED_TEST(StoreBackedEngine, AnswersTheSameBeforeAScanAndForBadArguments) {
    auto& engine = this->engine;
    FoundItem folder{};
    folder.isFolder = 1;
    folder.identifier = 7;

    std::vector<FoundItem> listed(1);
    // Depth 0 with no folder is accepted and, before a scan, appends nothing; at depth 1 a null
    // folder is rejected.
    EXPECT_EQ(engine.ListFolder(nullptr, 0, listed), kErrorSuccess);
    EXPECT_EQ(listed.size(), 1u) << "nothing is added before a scan";
    EXPECT_EQ(engine.ListFolder(nullptr, 1, listed), kErrorInvalidParameter);
    EXPECT_EQ(engine.ListFolder(&folder, 1, listed), kErrorSuccess);

    int count = 42;
    // count is set to 0 on both the accepted and the rejected call, so a caller never keeps a
    // stale value.
    EXPECT_EQ(engine.CountFiles(nullptr, 0, count), kErrorSuccess);
    EXPECT_EQ(count, 0);
    count = 42;
    EXPECT_EQ(engine.CountFiles(nullptr, 3, count), kErrorInvalidParameter);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(engine.GetItemCount(), 0u);

    char16_t path[8] = {u'x', u'\0'};
    // An unknown item yields success and an empty string. A null item, a null buffer or a zero
    // capacity is rejected.
    EXPECT_EQ(engine.GetItemPath(&folder, path, 8), kErrorSuccess);
    EXPECT_EQ(path[0], u'\0');
    EXPECT_EQ(engine.GetItemPath(nullptr, path, 8), kErrorInvalidParameter);
    EXPECT_EQ(engine.GetItemPath(&folder, nullptr, 8), kErrorInvalidParameter);
    EXPECT_EQ(engine.GetItemPath(&folder, path, 0), kErrorInvalidParameter);

    std::vector<FoundItem> hits;
    EXPECT_EQ(engine.Search(nullptr, hits), kErrorInvalidParameter);
    EXPECT_EQ(engine.Search(u"*", hits), 0);
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(engine.SetSearchCallback(nullptr, nullptr), kErrorSuccess);
    EXPECT_TRUE(engine.LogName().empty());
}

TYPED_TEST(StoreBackedEngine, ScanOfAnEngineThatWasNeverOpenedFailsWithoutALog) {
    // Scan on an engine that was never opened is rejected, and Store stays null.
    EXPECT_EQ(this->engine.Scan(nullptr), kErrorInvalidParameter);
    EXPECT_EQ(this->engine.Store(), nullptr);
}

}  // namespace
}  // namespace qm
