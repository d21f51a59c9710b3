// Runs the window tests inside one QApplication, with the shipped English texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "app/skin.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    // No display (a plain CI shell): Qt's offscreen platform draws the same widgets into memory.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    // The user's own language choice must not change the texts the tests expect.
    qm::test::TempDir configHome;
    setenv("XDG_CONFIG_HOME", configHome.Path().c_str(), 1);
    QApplication application(argc, argv);
    qm::app::InitResources();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
