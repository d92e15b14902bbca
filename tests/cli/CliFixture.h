// tavrel-copy run as a separate process: its arguments, its output, its
// exit status, and the files it leaves.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace tavrel::test {

class CliTest : public ::testing::Test {
protected:
    struct Launch {
        std::optional<rlim_t> FileSizeLimit;  // RLIMIT_FSIZE, SIGXFSZ ignored
        std::string WorkDir;                  // empty: the test's folder
        std::string Name;                     // output files "<Name>out.txt" and "<Name>err.txt"
    };

    // Starts tavrel-copy with these arguments exactly; stdout and stderr go to
    // files in the test's folder. Returns its pid.
    pid_t Spawn(const std::vector<std::string>& args, const Launch& launch = {});
    // Waits for the child; returns its exit status, or 128 + signal.
    static int Wait(pid_t pid);
    int Run(const std::vector<std::string>& args, const Launch& launch = {}) {
        return Wait(Spawn(args, launch));
    }
    // "--data <data folder>" followed by `args`.
    std::vector<std::string> InData(std::vector<std::string> args) const;

    std::string Out() const { return ReadFile(dir / "out.txt"); }
    std::string Err() const { return ReadFile(dir / "err.txt"); }
    bool OutHas(const std::string& line) const;
    // Waits (hang guard: 60 s) until stdout holds `text`.
    bool WaitForOut(const std::string& text) const;

    // Every block that `section` records holds exactly these bytes in the .tmp.
    void ExpectRecordsBacked(const std::string& bytes, uint32_t block,
                             const std::string& name = "data.bin",
                             const std::string& section = "Job_1");

    TempDir dir;   // sources and the command's output
    TempDir data;  // the data folder
};

}  // namespace tavrel::test
