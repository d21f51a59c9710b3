// The entry point of the window benchmarks: a Qt application (drawn in memory when there is no
// display) with the program's skins and icons, then the registered benchmarks.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "app/skin.h"

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    qm::app::InitResources();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
