/*
 * Runs the record writer as a child process, kills it with SIGKILL after a chosen number of
 * reports, and checks that the job file still holds what was reported. The reports come through a
 * pipe that is read to its end before the child is reaped. The file is then checked twice: line by
 * line as raw text, and through a new JobFile.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "IniText.h"
#include "JobFile.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using JobFileKill = StoreTest;

struct Reports {
    std::set<long> Records;
    long LastHeader = -1;
};

// Runs the record writer, kills it after `killAfter` reports, and collects
// every report it made before it died.
Reports RunAndKill(const std::string& path, int killAfter) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(TAVREL_RECORD_CHILD, TAVREL_RECORD_CHILD, path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; the plain exit status then fails the WIFSIGNALED check in
        // the parent.
        _exit(127);
    }
    // The parent has to give up its own write end, or the loop below would never see end of file
    // once the child is dead.
    close(pipeFds[1]);
    FILE* in = fdopen(pipeFds[0], "r");
    Reports reports;
    char kind = 0;
    long n = 0;
    int seen = 0;
    while (std::fscanf(in, " %c %ld", &kind, &n) == 2) {
        if (kind == 'r') reports.Records.insert(n);
        if (kind == 'z') reports.LastHeader = n;
        // Reading goes on after the kill, because reports still in the pipe stand for writes that
        // had already returned.
        if (++seen == killAfter) kill(child, SIGKILL);
    }
    std::fclose(in);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer did not run";
    return reports;
}

TEST_F(JobFileKill, EveryReturnedRecordSurvivesAKill) {
    for (const int killAfter : {1, 2, 17, 90, 333, 1000, 2500}) {
        SCOPED_TRACE("killed after " + std::to_string(killAfter) + " reports");
        unlink(path_.c_str());
        const Reports reports = RunAndKill(path_, killAfter);
        // Header reports collapse into one here, so fewer distinct items than reports are normal;
        // for 17 reports at least 8 must remain.
        ASSERT_GE(reports.Records.size() + (reports.LastHeader >= 0 ? 1u : 0u),
                  static_cast<size_t>(killAfter) / 2);

        // Every line is one the store wrote, whole.
        const std::string text = ReadBytes(path_);
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(begin, end - begin);
            EXPECT_TRUE(line.empty() || ParseIniLine(line).Kind != IniLineKind::Other)
                << "damaged line: " << line;
            begin = end + 1;
        }

        JobFile jobFile(path_);
        EXPECT_EQ(jobFile.ReadString("Job_1", "fname", ""), "data.bin");
        for (const long n : reports.Records) {
            ASSERT_EQ(jobFile.ReadInteger("Job_1", "Ofs_" + std::to_string(n * 65536), 0), 65536)
                << "record " << n << " was reported done but is missing";
        }
        if (reports.LastHeader >= 0) {
            // The kill can land between a header write and its report, so the file may be ahead of
            // the last report but never behind it.
            EXPECT_GE(jobFile.ReadInteger("Job_1", "zl", -1), reports.LastHeader);
        }
    }
}

}  // namespace
}  // namespace tavrel::testing
