// Times Go's plan of a 4 GiB job at 64 KBytes blocks, half of them recorded
// in the job file: StartRun alone, then the run is cancelled and ended.
//
//   plan_bench WORKDIR      prints "plan.65536_s <seconds>"
//
// A job of a million blocks (64 GiB of a sparse file at 64 KBytes, 16 rows),
// one step per process so that each peak is the step's own:
//
//   plan_bench WORKDIR million new      a new job: Go to its first block, and
//                                       the memory of its plan
//   plan_bench WORKDIR million resume   1,032,192 blocks recorded in a job file
//                                       made here: Go to the first block
//   plan_bench WORKDIR million done     every block recorded: Go to the
//                                       finished file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "EndRun.h"
#include "JobFile.h"
#include "PathParts.h"
#include "PauseCancel.h"
#include "RunState.h"
#include "RunTick.h"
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

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
int64_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1) * 1024;
    }
    return 0;
}

double Mib(int64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Million(const std::string& dir, const std::string& step) {
    constexpr int64_t kSize = int64_t{64} << 30;
    constexpr int64_t kBlock = 65536;
    constexpr int64_t kBlocks = kSize / kBlock;
    constexpr int64_t kLeft = 16384;
    const std::string source = JoinPath(dir, "million.bin");
    const std::string data = JoinPath(dir, "million-" + step);
    ::mkdir(data.c_str(), 0755);
    const std::string ini = JoinPath(data, "tavrel.ini");
    const std::string finished = JoinPath(data, "million.bin");
    ::unlink(ini.c_str());
    ::unlink(finished.c_str());
    ::unlink((finished + ".tmp").c_str());
    if (!MakeSparse(source, kSize)) {
        std::perror("plan_bench");
        return 1;
    }
    if (step != "new") {
        const int64_t recorded = step == "done" ? kBlocks : kBlocks - kLeft;
        if (!MakeSparse(finished + ".tmp", kSize)) {
            std::perror("plan_bench");
            return 1;
        }
        FILE* out = std::fopen(ini.c_str(), "w");
        if (!out) {
            std::perror(ini.c_str());
            return 1;
        }
        std::fprintf(out, "[Job_1]\nzl=0\nzh=16\nsrcn=16\ncs1=0\ncs2=64\nfname=million.bin\n");
        for (int i = 0; i < 16; ++i) std::fprintf(out, "src_%d=%s\n", i, source.c_str());
        for (int64_t i = 0; i < recorded; ++i)
            std::fprintf(out, "Ofs_%lld=%lld\n", static_cast<long long>(i * kBlock),
                         static_cast<long long>(kBlock));
        std::fclose(out);
    }

    const int64_t rssBefore = StatusBytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    JobFile jobs(ini);
    RunState run;
    StartInput input;
    for (int i = 0; i < 16; ++i) {
        SourceRow row;
        row.Path = source;
        input.Rows.push_back(std::move(row));
    }
    input.PauseSetting = 0;
    input.BlockSizeSetting = 64;
    input.Jobs = &jobs;
    input.JobSection = "Job_1";
    input.DataDir = data;
    NoObserver observer;
    const StartResult result = StartRun(run, std::move(input), observer);
    const double startS = Since(start);
    const int64_t rssPlanned = StatusBytes("VmRSS");
    if (result.Outcome != StartOutcome::Started) {
        std::fprintf(stderr, "plan_bench: the run did not start\n");
        return 1;
    }
    const std::string name = "million." + step;
    if (step == "done") {
        // Ticks as the command line does, as fast as it can, until the end.
        while (!RunTick(run, 1).Ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const EndResult end = EndRun(run);
        (void)end;
        const double tookS = Since(start);
        if (::access(finished.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "plan_bench: no finished file\n");
            return 1;
        }
        std::printf("%s_to_finished_s %.3f\n", name.c_str(), tookS);
    } else {
        while (run.SessionBytes.load() == 0 && Since(start) < 600)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double firstS = Since(start);
        CancelRun(run);
        StopRunForClose(run, std::chrono::seconds(60));
        EndRun(run);
        std::printf("%s_start_s %.3f\n", name.c_str(), startS);
        std::printf("%s_first_block_s %.3f\n", name.c_str(), firstS);
        if (step == "new") {
            std::printf("%s_plan_mib %.1f\n", name.c_str(), Mib(rssPlanned - rssBefore));
            std::printf("%s_plan_bytes_per_block %.1f\n", name.c_str(),
                        static_cast<double>(rssPlanned - rssBefore) / kBlocks);
        }
    }
    std::printf("%s_peak_rss_mib %.1f\n", name.c_str(), Mib(StatusBytes("VmHWM")));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[2]) == "million") return Million(argv[1], argv[3]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: plan_bench WORKDIR [million new|resume|done]\n");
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
