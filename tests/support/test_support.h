// Shared helpers of the test suite: temporary folders, running the real file-system tools, hashes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Points XDG_DATA_HOME at a temporary folder for the lifetime of the object.
class ScopedDataHome {
public:
    ScopedDataHome();
    ~ScopedDataHome();
    const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::string m_previous;
    bool m_hadPrevious = false;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string m_name, m_previous;
    bool m_hadPrevious = false;
};

// Runs a shell command; returns its exit status (-1 when it could not run). Output goes to `output`
// when given, else is discarded.
int Run(const std::string& command, std::string* output = nullptr);
// Quotes a text (a path) as one word for the shell.
std::string ShellQuote(const std::string& text);
bool HaveTool(const std::string& name);
// The command to run a tool, also from /usr/sbin or /sbin when those are not on PATH; empty when missing.
std::string ToolPath(const std::string& name);
// Deterministic pseudo-random bytes: file contents whose every byte matters.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);
bool IsRoot();
// A process that still runs: it exists and is neither a zombie waiting to be reaped nor dead.
bool ProcessRunning(int pid);

// Attaches an image file to a loop device (with partition scanning when `partitions`, with logical
// sectors of `sectorBytes` when not 0), or returns an empty text when the machine does not allow it.
// Detached by the destructor.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image, bool partitions = false, uint32_t sectorBytes = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& Device() const { return m_device; }

private:
    std::string m_device;
};

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::string Sha256OfFile(const std::filesystem::path& path);
std::string Sha256OfBytes(const std::vector<uint8_t>& bytes);

}  // namespace qm::test
