// Where a preview's bytes go: the temporary file an audio, video or photo preview is played from, or
// the caller's memory buffer for anything else. Each engine copies its data its own way and hands the
// bytes here, so the caller's fields and the temporary file are handled the same for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/recovery_output.h"
#include "model/recovery_parse.h"

namespace qm {

class PreviewTarget {
public:
    // The caller's fields, as ExtractPreview receives them: `path` (kPreviewPathCapacity units, may be
    // null), `buffer` (may be null) and `byteCount`, its capacity on the way in.
    PreviewTarget(char16_t* path, uint8_t* buffer, int& byteCount, PreviewProgressCallback callback, void* context);
    // A preview file that was never finished is removed.
    ~PreviewTarget();
    PreviewTarget(const PreviewTarget&) = delete;
    PreviewTarget& operator=(const PreviewTarget&) = delete;

    // Picks the target for an item named `itemName` whose bytes to copy are `fileBytes` (already
    // bounded by the engine). The caller's path is emptied and its count set to 0 until Finish. The
    // temporary file is used only when the caller gave a path buffer; an earlier preview at its name
    // is removed and the new one is created owner-only, never through a link. When that fails the
    // callback hears 100 with the code, which is returned; the engine then stops.
    int Open(std::string_view itemName, uint64_t fileBytes);

    bool ToFile() const { return m_toFile; }
    // The bytes to copy: all of them into a file, at most the buffer's capacity into memory.
    uint64_t Amount() const;
    // Writes to the file, or copies into the buffer whatever still fits there.
    int Put(const uint8_t* data, size_t length);
    // Passes progress to the caller's callback and returns its answer (0 without a callback).
    int Report(int percent, int result);
    // Ends the preview with the engine's `result`: closes the file, makes sure the callback has heard
    // 100 (a success answered by a cancel becomes the cancel) and hears any failure at 100. A failed
    // file is removed; a finished one's path goes to the caller. Sets the caller's count to the bytes
    // in the buffer (0 for a file) and returns the final result.
    int Finish(int result);

private:
    void RemoveFile();

    char16_t* m_path;
    uint8_t* m_buffer;
    int& m_byteCount;
    PreviewProgressCallback m_callback;
    void* m_context;
    uint64_t m_capacity = 0;
    uint64_t m_fileBytes = 0;
    uint64_t m_copied = 0;
    bool m_toFile = false;
    bool m_heardEnd = false;
    std::u16string m_filePath;
    OutputFile m_file;
};

}  // namespace qm
