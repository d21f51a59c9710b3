// Damaged volumes that once crashed, hung or escaped: each row is a small byte-level change to a
// freshly built volume, run through every engine call under the watchdog.
#include <gtest/gtest.h>

#include <functional>

#include "engine/recovery_parse.h"
#include "mutation_harness.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "synthetic_ntfs.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::SynthRun;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct NtfsRow {
    const char* what;
    std::function<void(test::SyntheticNtfs&)> build;
};

// A deleted file whose sparse run and recorded size say petabytes: the copy must end soon (an error
// or a sparse output), not write zeros for hours.
TEST(DamagedNtfsRegression, EveryRowEndsWithinItsBudget) {
    const NtfsRow rows[] = {
        {"sparse run of 2^36 clusters, size 2^60", [](test::SyntheticNtfs& v) {
             const uint32_t n = v.NextRecord();
             const uint64_t huge = uint64_t{1} << 60;
             v.SetRecord(n, 0, {test::FileNameAttribute(test::kRootRecord, u"huge.bin", 1, huge),
                                test::NonResidentAttribute(0x80, {{uint64_t{1} << 36, -1}}, huge, huge)});
         }},
        {"sparse run of 2^36 clusters, size 2^60, video preview", [](test::SyntheticNtfs& v) {
             const uint32_t n = v.NextRecord();
             const uint64_t huge = uint64_t{1} << 60;
             v.SetRecord(n, 0, {test::FileNameAttribute(test::kRootRecord, u"huge.mp4", 1, huge),
                                test::NonResidentAttribute(0x80, {{uint64_t{1} << 36, -1}}, huge, huge)});
         }},
    };
    test::Watchdog watchdog;
    for (const NtfsRow& row : rows) {
        SCOPED_TRACE(row.what);
        test::SyntheticNtfs volume(8192, 2, 64);
        volume.AddResidentFile(test::kRootRecord, u"bystander.txt", Bytes("unharmed"), false);
        row.build(volume);
        test::TempDir dir;
        volume.WriteImage(dir / "volume.img");
        size_t items = 0;
        watchdog.Arm(row.what, std::chrono::seconds(60));
        const std::vector<std::string> faults = test::ExerciseImage(dir / "volume.img", dir / "work", &items);
        watchdog.Disarm();
        EXPECT_GE(items, 2u);
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
    }
}

}  // namespace
}  // namespace qm
