// The preview: one found file extracted on a worker thread into "tmp.jpg" (pictures), "tmp.avi"
// (audio and video, for the player) or a memory buffer, behind a small progress window.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/disk_entry.h"
#include "app/progress_window.h"

namespace qm::app {

// What one preview holds. The buffer takes what the engine extracts into memory.
struct CPreviewWnd {
    static constexpr int kBufferCapacity = 20 * 1024 * 1024;
    CPreviewWnd();
    ~CPreviewWnd();

    std::u16string path;  // the temporary file written; empty when the file went to memory
    std::vector<uint8_t> buffer;
    int length = kBufferCapacity;
    FoundItem item{};
    bool media = false;
    bool audio = false;
};

class CPreviewProcessWnd : public CProgressProcessWnd {
    Q_OBJECT
public:
    CPreviewProcessWnd(QWidget* parent, const FoundFile& file, CPreviewWnd& state);
    ~CPreviewProcessWnd() override;

    static int PreviewCallback(void* context, int percent, int error);

    // Readies the scan-log folder for a preview: owner-only, and without an earlier "tmp.jpg" or
    // "tmp.avi" (a link planted at either name is removed, never followed).
    static void PrepareTemporaryFolder();

protected:
    void Work() override;
    void Flush() override;
    int ResultAfterCancel() const override { return 0; }

private:
    FoundFile m_file;
    CPreviewWnd& m_state;
    int m_pendingPercent = -1;
};

}  // namespace qm::app
