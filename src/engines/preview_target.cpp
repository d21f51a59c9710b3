/*
 * Routes a preview's bytes either into a temporary file or into the caller's memory buffer, and
 * keeps the caller's path and count fields in step with the outcome. Open must run first: it picks
 * the target, clears the caller's fields and creates the file. The engine then calls Amount, Put
 * and Report, and finally Finish once with its result. m_heardEnd records whether 100 has already
 * been reported, so Finish adds a closing success report only when none was heard. The destructor
 * removes a file still open, which happens when Finish was never reached.
 */
#include "engines/preview_target.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/errors.h"
#include "platform/text.h"

namespace qm {

PreviewTarget::PreviewTarget(char16_t* path, uint8_t* buffer, int& byteCount, PreviewProgressCallback callback,
                             void* context)
    : m_path(path), m_buffer(buffer), m_byteCount(byteCount), m_callback(callback), m_context(context) {}

PreviewTarget::~PreviewTarget() {
    if (m_file.IsOpen()) {
        m_file.Close();
        RemoveFile();
    }
}

// m_filePath stays empty when the path is null, the kind is kBuffer or the path is too long; all
// three cases mean buffer mode. Capacity is the caller's count on entry: for example, 4096 with a
// buffer gives 4096, and a null buffer gives 0, so Put copies nothing.
int PreviewTarget::Open(std::string_view itemName, uint64_t fileBytes) {
    m_fileBytes = fileBytes;
    if (m_path != nullptr) {
        m_filePath = PreviewFilePath(PreviewKindOf(itemName));
        m_path[0] = u'\0';
    }
    m_toFile = !m_filePath.empty();
    m_capacity = (m_buffer != nullptr && m_byteCount > 0) ? static_cast<uint64_t>(m_byteCount) : 0;
    m_byteCount = 0;
    if (!m_toFile) return kErrorSuccess;
    // The old preview at the fixed name is removed first, because kRefuse fails on any existing
    // name.
    RemoveFile();
    if (const int rc = m_file.Create(m_filePath, fileBytes, OutputClash::kRefuse); rc != kErrorSuccess) {
        Report(100, rc);
        return rc;
    }
    return kErrorSuccess;
}

uint64_t PreviewTarget::Amount() const {
    return m_toFile ? m_fileBytes : std::min(m_fileBytes, m_capacity);
}

int PreviewTarget::Put(const uint8_t* data, size_t length) {
    if (m_toFile) return m_file.Write(data, length);
    // The copy is clamped to the room left: with capacity 1000, 900 copied and length 300, n is
    // 100. Later calls copy 0 and still succeed.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, m_capacity - m_copied));
    if (n > 0) std::memcpy(m_buffer + m_copied, data, n);
    m_copied += n;
    return kErrorSuccess;
}

int PreviewTarget::Report(int percent, int result) {
    if (percent >= 100) m_heardEnd = true;
    return m_callback != nullptr ? m_callback(m_context, percent, result) : 0;
}

int PreviewTarget::Finish(int result) {
    const bool created = m_file.IsOpen();
    if (created) {
        if (const int rc = m_file.Close(); rc != kErrorSuccess && result == kErrorSuccess) result = rc;
    }
    // A nonzero answer to this final success report, such as a cancel, becomes the result.
    if (result == kErrorSuccess && !m_heardEnd) result = Report(100, kErrorSuccess);
    // Only positive results are reported again; zero and negative ones are not.
    if (result > 0) Report(100, result);
    if (created) {
        if (result != kErrorSuccess) {
            RemoveFile();
        } else {
            CopyToField(std::u16string_view(m_filePath), m_path, static_cast<size_t>(kPreviewPathCapacity));
        }
    }
    m_byteCount = m_toFile ? 0 : static_cast<int>(m_copied);
    return result;
}

void PreviewTarget::RemoveFile() {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(Utf16ToUtf8(m_filePath)), ec);
}

}  // namespace qm
