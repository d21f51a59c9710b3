// Driving the windows as a person would: waiting for a window to appear, clicking its buttons by
// name, answering message boxes, saving screenshots; and an engine wrapper that can pause a worker
// at a chosen progress report, so a click lands while the work is under way.
#pragma once

#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "model/recovery_parse.h"

class QWidget;

namespace qm::test {

// Runs `step` from the event loop as soon as `ready` holds (checked every 10 ms). After 60 s it gives
// up: the test fails and `onTimeout` runs, so that a modal loop can be ended.
void When(std::function<bool()> ready, std::function<void()> step, std::function<void()> onTimeout = {});

// Delivers everything posted so far, and what that posts in turn.
void DrainEvents();

// The visible message box, if one is open.
QWidget* OpenMessageBox();
// Clicks the named button of `window` with the mouse; false when it is missing, hidden or disabled.
bool Click(QWidget* window, const char* name);
// The text of the named label of `window`.
QString LabelText(QWidget* window, const char* name);

// Saves window.png into the build's screenshot folder and returns its path. Under QT_SCALE_FACTOR or
// QT_FONT_DPI the name carries the setting ("window_x1.5.png"), so both runs can be compared.
QString SaveScreenshot(QWidget* window, const QString& name);

// Pauses the calling thread at the n-th pass until released.
class Gate {
public:
    explicit Gate(int pauseAtPass) : m_pauseAt(pauseAtPass) {}
    void Pass();
    bool Reached();
    void Release();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_passes = 0;
    int m_pauseAt;
    bool m_reached = false;
    bool m_released = false;
};

// A real engine whose progress callbacks pass a gate before they reach the window.
class GatedEngine : public IFileRecoveryParse {
public:
    GatedEngine(std::unique_ptr<IFileRecoveryParse> engine, std::shared_ptr<Gate> gate)
        : m_engine(std::move(engine)), m_gate(std::move(gate)) {}

    int OpenImage(const char16_t* path, uint16_t tag) override { return m_engine->OpenImage(path, tag); }
    int OpenDisk(int disk, uint64_t first, uint64_t count, uint16_t tag) override {
        return m_engine->OpenDisk(disk, first, count, tag);
    }
    int SetCallbacks(ScanProgressCallback scan, ItemProgressCallback item, void* context,
                     int weight) override;
    int Scan(const char16_t* logName) override;
    int ListFolder(const FoundItem* folder, int depth, std::vector<FoundItem>& out) override {
        return m_engine->ListFolder(folder, depth, out);
    }
    int CountFiles(const FoundItem* folder, int depth, int& count) override {
        return m_engine->CountFiles(folder, depth, count);
    }
    uint64_t GetItemCount() override { return m_engine->GetItemCount(); }
    int GetItemPath(const FoundItem* item, char16_t* buffer, int capacity) override {
        return m_engine->GetItemPath(item, buffer, capacity);
    }
    int Recover(const FoundItem* item, const char16_t* destination, int baseDepth) override {
        return m_engine->Recover(item, destination, baseDepth);
    }
    int NextFreeExtent(uint64_t& offset, uint64_t& length) override {
        return m_engine->NextFreeExtent(offset, length);
    }
    int SetSearchCallback(SearchProgressCallback callback, void* context) override;
    int Search(const char16_t* pattern, std::vector<FoundItem>& out) override {
        return m_engine->Search(pattern, out);
    }
    int LoadAllocationBitmap() override { return m_engine->LoadAllocationBitmap(); }
    int ExtractPreview(const FoundItem* item, char16_t* path, uint8_t* buffer, int& count,
                       PreviewProgressCallback callback, void* context) override {
        return m_engine->ExtractPreview(item, path, buffer, count, callback, context);
    }

    int LastScanResult() const { return m_lastScan; }

private:
    static int ScanThrough(void* self, int percent, int weight, int seconds, uint64_t done, uint64_t total,
                           uint64_t found);
    static int ItemThrough(void* self, int percent, int weight, int error, const char16_t* path);
    static int SearchThrough(void* self, int percent, int reserved);

    std::unique_ptr<IFileRecoveryParse> m_engine;
    std::shared_ptr<Gate> m_gate;
    ScanProgressCallback m_scan = nullptr;
    ItemProgressCallback m_item = nullptr;
    SearchProgressCallback m_search = nullptr;
    void* m_context = nullptr;
    void* m_searchContext = nullptr;
    int m_lastScan = 0;
};

}  // namespace qm::test
