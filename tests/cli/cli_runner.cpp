/*
 * Runs the command-line program in a subshell with a chosen environment, capturing stdout directly
 * and stderr through a temporary file, and fingerprints output folders by content so tests can
 * compare recovered files.
 */
#include "cli_runner.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "support/test_support.h"

namespace qm::test {
namespace fs = std::filesystem;

CliResult RunCli(const fs::path& dataHome, const std::string& args, const std::string& disks,
                 const std::string& extraEnv, const std::string& limits) {
    TempDir errDir;
    const fs::path errFile = errDir / "stderr";
    // An empty `disks` removes the variable with `env -u`, so a value set in the test's own
    // environment cannot leak into the run.
    std::string env = disks.empty() ? "env -u QUILLMOOR_DISKS" : "env QUILLMOOR_DISKS=" + ShellQuote(disks);
    env += " XDG_DATA_HOME=" + ShellQuote(dataHome.string());
    if (!extraEnv.empty()) env += " " + extraEnv;
    const std::string prefix = limits.empty() ? "" : limits + "; ";
    CliResult result;
    // The parentheses make a subshell, so a `ulimit` in `prefix` limits only this run and not the
    // test process.
    result.status =
        Run("(" + prefix + env + " " + ShellQuote(kCli) + " " + args + " 2>" + ShellQuote(errFile.string()) + ")", &result.out);
    std::ifstream in(errFile);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

std::string Describe(const CliResult& r) {
    return "exit " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::map<std::string, std::string> HashTree(const fs::path& folder) {
    std::map<std::string, std::string> hashes;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        // is_regular_file follows links, so the is_symlink check is what keeps links to files out
        // of the map.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            hashes[fs::relative(entry.path(), folder).string()] = Sha256OfFile(entry.path());
        }
    }
    return hashes;
}

}  // namespace qm::test
