// The image window: copies a partition or a whole disk into a raw image file.
#pragma once

#include <QString>

#include "app/progress_window.h"
#include "storage/disk_enumerator.h"

namespace qm::app {

class CCreateImageProcessWnd : public CProgressProcessWnd {
    Q_OBJECT
public:
    // `wholeDisk` copies all of the source's disk; otherwise the record's sectors.
    CCreateImageProcessWnd(QWidget* parent, PartitionRecord source, bool wholeDisk, QString imagePath);
    ~CCreateImageProcessWnd() override;

    static int ImageCallback(void* context, int percent, uint64_t sectorsDone, uint64_t sectorsTotal,
                             int secondsLeft);

    // The writer's result (valid once the window has closed).
    int WriterResult() const { return m_writerResult; }

protected:
    void Work() override;
    void Flush() override;

private:
    struct Pending {
        bool haveProgress = false;
        int percent = 0;
        uint64_t done = 0, total = 0;
        int secondsLeft = -1;
    };
    PartitionRecord m_source;
    bool m_wholeDisk;
    QString m_imagePath;
    Pending m_pending;
    int m_writerResult = 0;
};

}  // namespace qm::app
