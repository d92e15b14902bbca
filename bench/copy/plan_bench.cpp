// Times Go's plan of a 4 GiB job at 64 KBytes blocks, half of them recorded
// in the job file: StartRun alone, then the run is cancelled and ended.
//
//   plan_bench WORKDIR      prints "plan.65536_s <seconds>"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "EndRun.h"
#include "JobFile.h"
#include "PathParts.h"
#include "PauseCancel.h"
#include "RunState.h"
#include "StartRun.h"

namespace {

using namespace tavrel;

constexpr int64_t kJobSize = int64_t{4} << 30;
constexpr int32_t kBlockKb = 64;

bool MakeSparse(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0;
    return ::close(fd) == 0 && ok;
}

class NoObserver : public StartObserver {
public:
    void ShowStatus(const std::string&) override {}
    void ShowProgress(int) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plan_bench WORKDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string source = JoinPath(dir, "plan.bin");
    const std::string data = JoinPath(dir, "plan-data");
    ::mkdir(data.c_str(), 0755);
    const std::string ini = JoinPath(data, "tavrel.ini");
    if (!MakeSparse(source, kJobSize) || !MakeSparse(JoinPath(data, "plan.bin.tmp"), kJobSize)) {
        std::perror("plan_bench");
        return 1;
    }
    // Every other block recorded, as a run cancelled half way would leave it.
    FILE* out = std::fopen(ini.c_str(), "w");
    if (!out) {
        std::perror(ini.c_str());
        return 1;
    }
    std::fprintf(out, "[Job_1]\nzl=0\nzh=1\nsrcn=1\ncs1=0\ncs2=%d\nfname=plan.bin\nsrc_0=%s\n",
                 kBlockKb, source.c_str());
    const int64_t blockBytes = int64_t{kBlockKb} * 1024;
    for (int64_t offset = 0; offset < kJobSize; offset += 2 * blockBytes)
        std::fprintf(out, "Ofs_%lld=%lld\n", static_cast<long long>(offset),
                     static_cast<long long>(blockBytes));
    std::fclose(out);

    JobFile jobs(ini);
    RunState run;
    StartInput input;
    SourceRow row;
    row.Path = source;
    input.Rows.push_back(std::move(row));
    input.PauseSetting = 0;
    input.BlockSizeSetting = kBlockKb;
    input.Jobs = &jobs;
    input.JobSection = "Job_1";
    input.DataDir = data;
    NoObserver observer;

    // CPU time too: on a shared machine the wall time also counts waiting
    // for a core.
    timespec cpuStart{}, cpuStop{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    const auto start = std::chrono::steady_clock::now();
    const StartResult result = StartRun(run, std::move(input), observer);
    const auto stop = std::chrono::steady_clock::now();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStop);
    CancelRun(run);
    StopRunForClose(run, std::chrono::seconds(30));
    EndRun(run);
    if (result.Outcome != StartOutcome::Started) {
        std::fprintf(stderr, "plan_bench: the run did not start\n");
        return 1;
    }
    std::printf("plan.65536_s %.3f\n", std::chrono::duration<double>(stop - start).count());
    std::printf("plan.65536_cpu_s %.3f\n",
                static_cast<double>(cpuStop.tv_sec - cpuStart.tv_sec) +
                    static_cast<double>(cpuStop.tv_nsec - cpuStart.tv_nsec) / 1e9);
    std::printf("plan.resumed_bytes %lld\n", static_cast<long long>(run.ResumedBytes));
    return 0;
}
