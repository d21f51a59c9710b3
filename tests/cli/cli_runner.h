// Running the built quillmoor-cli from the tests, each run with its own work folder, and reading what
// it recovered.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qm::test {

inline const std::string kCli = QUILLMOOR_CLI_PATH;

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with its own data folder (so scan logs never mix between tests) and, unless
// `disks` is given, without the QUILLMOOR_DISKS table, so only the machine's own disks are listed.
// `extraEnv` ("NAME=value ...") is added to the program's environment; `limits` (ulimit) runs first
// in the same shell.
CliResult RunCli(const std::filesystem::path& dataHome, const std::string& args, const std::string& disks = "",
                 const std::string& extraEnv = "", const std::string& limits = "");

// The exit status and both outputs, for failure messages.
std::string Describe(const CliResult& r);

// Every regular file below `folder` (links are not followed): path relative to it -> sha256.
std::map<std::string, std::string> HashTree(const std::filesystem::path& folder);

}  // namespace qm::test
