#include "app/recover_process_wnd.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QUrl>

#include "app/language_store.h"
#include "app/recovery_path.h"
#include "app/text_format.h"
#include "engines/recovery_output.h"
#include "platform/errors.h"

namespace qm::app {

namespace {

constexpr WindowIdentity kRecoverIdentity{"UIRecoverProcessWnd", "xml/RecoverProcessWnd.xml",
                                          "RecoverProcessWnd", "MSG1103", ":/icons/recover.svg"};
// How much the window grows when it shows the detail list.
constexpr QSize kDetailGrowth(150, 300);

QString ErrorText(int code) {
    return QString::fromStdString(ErrorMessage(code));
}

}  // namespace

CRecoverProcessWnd::CRecoverProcessWnd(QWidget* parent, QString destination, std::vector<FoundFile> items)
    : CProgressProcessWnd(parent, kRecoverIdentity),
      m_destination(std::move(destination)),
      m_items(std::move(items)) {
    TextSection captions = CLanguageStore::Get().Section(QStringLiteral("RecoverProcessWnd"));
    m_successText = CLanguageStore::Text(captions, QStringLiteral("DetailSuccess"));
    // The system's texts for these ("The directory name is invalid.", "Reached the end of the file.")
    // would not tell a user what happened to the file.
    m_failureTexts = {
        {kErrorDirectory, CLanguageStore::Text(captions, QStringLiteral("DetailFolderBlocked"))},
        {kErrorHandleEof, CLanguageStore::Text(captions, QStringLiteral("DetailDataEnds"))},
        {kErrorReadFault, CLanguageStore::Text(captions, QStringLiteral("DetailPartlyUnreadable"))},
        {kErrorFileCorrupt, CLanguageStore::Text(captions, QStringLiteral("DetailRecordChanged"))},
        {kErrorFileTooLarge, CLanguageStore::Text(captions, QStringLiteral("DetailTooLarge"))},
        {kErrorBadLength, CLanguageStore::Text(captions, QStringLiteral("DetailWrongSize"))},
    };
    m_unreadableText = CLanguageStore::Text(captions, QStringLiteral("DetailUnreadable"));
    m_showDetailsText = CLanguageStore::Text(captions, QStringLiteral("DetailBtn"));
    m_hideDetailsText = CLanguageStore::Text(captions, QStringLiteral("HideDetailBtn"));
    m_model = new CRecoveryDetailModel(CLanguageStore::Text(captions, QStringLiteral("DetailFile")),
                                       CLanguageStore::Text(captions, QStringLiteral("DetailResult")), this);
    if (auto* list = Control<QTableView>("DetailList")) {
        list->setModel(m_model);
        list->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        list->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        list->verticalHeader()->hide();
        // Uniform rows: the view need not measure thousands of them.
        list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        list->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
        list->setTextElideMode(Qt::ElideMiddle);
        list->hide();
    }
    if (auto* finish = Control<QPushButton>("FinishBtn")) finish->hide();
    SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                   {Message(QStringLiteral("MSG1101")), QStringLiteral("0")}));
    SetLabel("recovered", FormatText(Message(QStringLiteral("MSG1102")),
                                     {QStringLiteral("0"), QString::number(m_items.size()),
                                      QStringLiteral("0"), QStringLiteral("0")}));
}

CRecoverProcessWnd::~CRecoverProcessWnd() {
    StopWorker();
}

void CRecoverProcessWnd::AddOutcome(Pending& p, const QString& path, int errorCode) {
    QString outcome = m_successText;
    if (errorCode < 0) {
        outcome = m_unreadableText;
    } else if (errorCode != 0) {
        outcome = m_failureTexts.value(errorCode, ErrorText(errorCode));
    }
    RecoveryDetailRow row{path, outcome, errorCode != 0};
    if (p.itemReported) {
        // The engines report a failure once more after the file's last bytes were reported done (the
        // copy went to the end, but some of it could not be read): the file's row takes the failure
        // instead of a second row.
        if (errorCode == 0) return;
        if (!p.lastFailed) ++p.failed;
        p.lastFailed = true;
        if (!p.rows.empty()) {
            p.rows.back() = std::move(row);
        } else {
            p.amendLast = std::move(row);
        }
        return;
    }
    p.rows.push_back(std::move(row));
    ++p.done;
    if (errorCode != 0) ++p.failed;
    p.lastFailed = errorCode != 0;
    p.itemReported = true;
}

void CRecoverProcessWnd::Work() {
    const QString destination = QDir::cleanPath(m_destination);
    // Everything below the destination is created through this descriptor: a link planted there (at a
    // category folder or a file's name) is never followed, and an existing file is never replaced.
    OutputRoot root;
    const int rootError = root.Open(destination.toStdU16String());
    const int baseDepth = SeparatorCount(destination.toStdU16String());
    // What stands at a path below the destination, a link included, looked at through the destination.
    const QString folder = destination.endsWith(QLatin1Char('/')) ? destination : destination + QLatin1Char('/');
    const auto statBelow = [&](const QString& path, struct stat& st) {
        const QByteArray below = path.mid(folder.size()).toUtf8();
        return path.startsWith(folder) && ::fstatat(root.Descriptor(), below.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // A name is taken by whatever stands there.
    std::function<bool(const QString&)> taken;
    if (rootError == 0) {
        taken = [&](const QString& path) {
            struct stat st {};
            return statBelow(path, st);
        };
    }
    for (const FoundFile& file : m_items) {
        // An engine may copy a file without a single report; the cancel still ends the work here.
        if (CancelRequested()) return;
        if (file.engine == nullptr) continue;
        const QString path = RecoveryPath(destination, file.item.Name(), taken);
        {
            auto lock = StateLock();
            m_pending.itemReported = false;
            m_pending.current = path;
        }
        if (rootError != 0) {
            Report([&] {
                auto lock = StateLock();
                AddOutcome(m_pending, path, rootError);
            });
            continue;
        }
        file.engine->SetCallbacks(nullptr, &CRecoverProcessWnd::ItemCallback, this, 100);
        const int result = file.engine->Recover(&file.item, path.toStdU16String().c_str(), baseDepth);
        if (result == RECOVERY_CANCELLED) return;
        if (result == 0 && file.item.isFolder == 0) {
            // Whatever the engine answered, a file that does not hold its recorded size is not recovered.
            QString written;
            {
                auto lock = StateLock();
                written = m_pending.current;
            }
            struct stat st {};
            const bool whole = statBelow(written, st) && S_ISREG(st.st_mode) &&
                               static_cast<uint64_t>(st.st_size) == file.item.size;
            if (!whole) {
                Report([&] {
                    auto lock = StateLock();
                    AddOutcome(m_pending, written, kErrorBadLength);
                });
            }
            continue;
        }
        // An engine that fails before its first write never reports the file as done: list it here.
        if (result != 0) {
            Report([&] {
                auto lock = StateLock();
                if (!m_pending.itemReported) AddOutcome(m_pending, path, result);
            });
        }
    }
    {
        auto lock = StateLock();
        m_pending.finished = true;
    }
    RequestFlush();
}

int CRecoverProcessWnd::ItemCallback(void* context, int percent, int weight, int errorCode,
                                     const char16_t* path) {
    auto* window = static_cast<CRecoverProcessWnd*>(context);
    return window->Report([&] {
        auto lock = window->StateLock();
        Pending& p = window->m_pending;
        p.percent = ShownPercent(percent, weight);
        if (path != nullptr) p.current = QString::fromUtf16(path);
        if (p.percent >= 100) window->AddOutcome(p, p.current, errorCode);
    });
}

void CRecoverProcessWnd::Flush() {
    Pending p;
    {
        auto lock = StateLock();
        p.rows.swap(m_pending.rows);
        p.amendLast.swap(m_pending.amendLast);
        p.current = m_pending.current;
        p.percent = m_pending.percent;
        p.done = m_pending.done;
        p.failed = m_pending.failed;
        p.finished = m_pending.finished;
    }
    if (p.amendLast) m_model->ReplaceLast(std::move(*p.amendLast));
    m_model->Append(std::move(p.rows));
    SetLabel("current", p.current);
    if (p.percent >= 0) {
        SetProgress(p.percent);
        SetLabel("percent", FormatText(QStringLiteral("%s %d%%"),
                                       {Message(QStringLiteral("MSG1101")), QString::number(p.percent)}));
    }
    SetLabel("recovered", FormatText(Message(QStringLiteral("MSG1102")),
                                     {QString::number(p.done), QString::number(m_items.size()),
                                      QString::number(p.done - p.failed), QString::number(p.failed)}));
    if (p.finished && !m_finishShown) {
        m_finishShown = true;
        if (auto* finish = Control<QPushButton>("FinishBtn")) {
            finish->show();
            finish->setDefault(true);
            finish->setFocus();
        }
        if (auto* cancel = Control<QPushButton>("CancelBtn")) cancel->hide();
    }
}

void CRecoverProcessWnd::OnNotify(const QString& sender, const QString& event) {
    if (event != QStringLiteral("click")) return;
    if (sender == QStringLiteral("OpenBtn")) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_destination));
    } else if (sender == QStringLiteral("FinishBtn")) {
        done(kResultFinished);
    } else if (sender == QStringLiteral("DetailBtn")) {
        ToggleDetails();
    } else if (sender == QStringLiteral("closebtn") || sender == QStringLiteral("CancelBtn")) {
        if (m_finishShown) {
            done(kResultFinished);
        } else {
            AskCancel();
        }
    }
}

void CRecoverProcessWnd::ToggleDetails() {
    auto* list = Control<QTableView>("DetailList");
    if (list == nullptr) return;
    const QPoint centre = geometry().center();
    const bool open = !list->isVisible();
    if (open) {
        m_compactSize = size();
        list->show();
    } else {
        list->hide();
    }
    // The window's minimum size follows the list only once the layouts have been redone, the skin's
    // and then the window's; before that it would clamp the resize to the other state's minimum.
    for (QWidget* holder : {list->parentWidget(), static_cast<QWidget*>(this)}) {
        if (holder != nullptr && holder->layout() != nullptr) holder->layout()->activate();
    }
    resize(open ? m_compactSize + kDetailGrowth : m_compactSize);
    // The button says what a press does next.
    if (auto* button = Control<QPushButton>("DetailBtn")) {
        button->setText(open ? m_hideDetailsText : m_showDetailsText);
    }
    QRect frame = geometry();
    frame.moveCenter(centre);
    move(frame.topLeft());
}

}  // namespace qm::app
