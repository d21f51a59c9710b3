/*
 * Helpers for the tests: unique temporary folders, scoped environment variables, running shell
 * commands, loop devices, byte files and SHA-256 hashes. Run drives everything that calls an
 * outside tool (HaveTool, ToolPath, LoopDevice, Sha256OfFile and TempDir's fallback removal)
 * through popen. ScopedEnv and ScopedDataHome save a variable's earlier value and restore it, or
 * unset it, in the destructor. Sha256OfBytes writes the bytes to a file in a TempDir and hashes
 * that file.
 */
#include "support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace qm::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    // create_directory returns false when the name already exists, so a clash retries with a new
    // random number; after 100 failures it throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("quillmoor-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
    // Paths past PATH_MAX (deep recovered trees) defeat remove_all; rm walks them folder by folder.
    if (ec) Run("rm -rf " + ShellQuote(m_path.string()));
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    // Remembering whether the variable existed lets the destructor unset it rather than leave it
    // set to an empty value.
    if (const char* old = std::getenv(name)) {
        m_previous = old;
        m_hadPrevious = true;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_hadPrevious) {
        ::setenv(m_name.c_str(), m_previous.c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

// m_dir is built before this body runs, so the folder exists before the variable points at it. The
// destructor body runs before m_dir is destroyed, so the variable is restored before the folder is
// removed.
ScopedDataHome::ScopedDataHome() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        m_previous = old;
        m_hadPrevious = true;
    }
    ::setenv("XDG_DATA_HOME", m_dir.Path().c_str(), 1);
}

ScopedDataHome::~ScopedDataHome() {
    if (m_hadPrevious) {
        ::setenv("XDG_DATA_HOME", m_previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

int Run(const std::string& command, std::string* output) {
    // With `output`, stderr is merged into stdout so errors are captured; without it, both streams
    // are discarded.
    const std::string full = output != nullptr ? command + " 2>&1" : command + " >/dev/null 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    // Reading to the end before pclose drains the pipe, so the command never blocks on a full
    // pipe.
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        if (output != nullptr) output->append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    // A command ended by a signal reports -1, the same as one that could not start.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// `command -v` exits with 0 only when the shell can resolve the name.
bool HaveTool(const std::string& name) { return Run("command -v " + name) == 0; }

// Each single quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

std::string ToolPath(const std::string& name) {
    if (HaveTool(name)) return name;
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
        if (fs::exists(std::string(dir) + name)) return dir + name;
    }
    return {};
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    // The same seed always gives the same bytes; each byte keeps the low 8 bits of one 32-bit
    // draw.
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

bool IsRoot() { return ::geteuid() == 0; }

LoopDevice::LoopDevice(const fs::path& image, bool partitions, uint32_t sectorBytes) {
    // Without root or losetup, m_device stays empty; callers test Device() to skip.
    if (!IsRoot() || !HaveTool("losetup")) return;
    std::string out;
    std::string flags = partitions ? "-f -P --show" : "-f --show";
    if (sectorBytes != 0) flags += " -b " + std::to_string(sectorBytes);
    if (Run("losetup " + flags + " " + ShellQuote(image.string()), &out) != 0) return;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.rfind("/dev/loop", 0) == 0) m_device = out;
    // udev creates partition nodes asynchronously; settle waits for its queue, and the sleep adds
    // a margin.
    if (partitions && !m_device.empty()) Run("udevadm settle 2>/dev/null; sleep 0.2");
}

LoopDevice::~LoopDevice() {
    if (!m_device.empty()) Run("losetup -d " + m_device);
}

bool ProcessRunning(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may hold anything.
    const size_t close = text.rfind(')');
    // In "7 (a) b) S 1", rfind finds the last ')' and the state 'S' is two characters on. A
    // missing file gives empty text and false.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// One read of the whole file: the images compared byte for byte are tens of MiB.
std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // Opening at the end makes tellg the size; gcount trims the vector after a short read. A file
    // that cannot be opened gives an empty vector.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256OfFile(const fs::path& path) {
    std::string out;
    // The first 64 characters of sha256sum's output are the hex digest; failure gives empty text.
    if (Run("sha256sum '" + path.string() + "'", &out) != 0 || out.size() < 64) return {};
    return out.substr(0, 64);
}

std::string Sha256OfBytes(const std::vector<uint8_t>& bytes) {
    TempDir dir;
    WriteFileBytes(dir / "blob", bytes);
    return Sha256OfFile(dir / "blob");
}

}  // namespace qm::test
