// The cost of recording finished blocks in a job file that already holds
// other jobs, one of them after the job being recorded, and of looking every
// record up again the way Go does. Then what a job of a million blocks costs
// the store: the memory each record adds, and a fresh store's first read of
// a job file of a million records (made here), with the process's RSS.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "JobFile.h"

namespace {

constexpr int kRecords = 65536;
constexpr int kBlockSize = 65536;
constexpr int kWindow = 1000;
constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;

void WriteJobHeader(tavrel::JobFile& jobFile, const std::string& section, int records) {
    jobFile.WriteInteger(section, "zl", 1073741824);
    jobFile.WriteInteger(section, "zh", 1);
    jobFile.WriteInteger(section, "srcn", 3);
    jobFile.WriteInteger(section, "cs1", 5000);
    jobFile.WriteInteger(section, "cs2", kBlockSize / 1024);
    jobFile.WriteString(section, "fname", "data.bin");
    for (int i = 0; i < 3; ++i) {
        jobFile.WriteString(section, "src_" + std::to_string(i),
                            "/mnt/host" + std::to_string(i) + "/pub/data.bin");
    }
    for (int i = 0; i < records; ++i) {
        jobFile.WriteInteger(section, "Ofs_" + std::to_string(int64_t{i} * kBlockSize), kBlockSize);
    }
}

double Mean(const std::vector<double>& values, size_t begin, size_t end) {
    return std::accumulate(values.begin() + static_cast<long>(begin),
                           values.begin() + static_cast<long>(end), 0.0) /
           static_cast<double>(end - begin);
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

struct Figures {
    double recordMedianUs = 0;
    double recordGrowth = 0;
    double readAllS = 0;
};

// One whole job: 65536 records into a fresh job file, then every one read back.
bool RunOnce(Figures& figures) {
    std::string dir = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return false;
    }
    bool readBack = true;
    {
        tavrel::JobFile jobFile(dir + "/tavrel.ini");
        WriteJobHeader(jobFile, "Job_1", 500);
        WriteJobHeader(jobFile, "Job_2", 500);
        WriteJobHeader(jobFile, "Job_3", 0);
        WriteJobHeader(jobFile, "Job_4", 500);

        std::vector<double> recordUs(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            const std::string key = "Ofs_" + std::to_string(int64_t{i} * kBlockSize);
            const auto start = Clock::now();
            jobFile.WriteInteger("Job_3", key, kBlockSize);
            recordUs[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }

        const auto readStart = Clock::now();
        for (int i = 0; i < kRecords; ++i) {
            const std::string key = "ofs_" + std::to_string(int64_t{i} * kBlockSize);
            if (jobFile.ReadInteger("Job_3", key, 0) != kBlockSize) readBack = false;
        }
        figures.readAllS = std::chrono::duration<double>(Clock::now() - readStart).count();
        figures.recordGrowth =
            Mean(recordUs, kRecords - kWindow, kRecords) / Mean(recordUs, 0, kWindow);
        figures.recordMedianUs = Median(recordUs);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!readBack) std::fprintf(stderr, "a record did not read back\n");
    return readBack;
}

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

// A job of 64 GiB at 64 KiB blocks: 1,048,576 blocks.
constexpr int kMillion = 1048576;
constexpr int kRunRecords = 178000;

// Records appended one by one, as the workers of a run append them.
bool MillionRecords() {
    std::string dir = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return false;
    const std::string path = dir + "/tavrel.ini";
    {
        tavrel::JobFile jobFile(path);
        WriteJobHeader(jobFile, "Job_1", 0);
        const int64_t before = StatusBytes("VmRSS");
        for (int i = 0; i < kRunRecords; ++i)
            jobFile.WriteInteger("Job_1", "Ofs_" + std::to_string(int64_t{i} * kBlockSize), kBlockSize);
        const int64_t after = StatusBytes("VmRSS");
        std::printf("store.run_records %d\n", kRunRecords);
        std::printf("store.run_rss_growth_mib %.1f\n", Mib(after - before));
        std::printf("store.run_bytes_per_record %.1f\n",
                    static_cast<double>(after - before) / kRunRecords);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return true;
}

// A fresh store's first read of a job file of a million records, and one
// lookup in it. Run last: the process's peak is this step's.
bool MillionLoad() {
    std::string dir = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return false;
    const std::string path = dir + "/tavrel.ini";
    {
        std::ofstream out(path, std::ios::binary);
        out << "[Job_1]\nzl=0\nzh=16\nsrcn=1\ncs1=5000\ncs2=64\nfname=big.img\nsrc_0=/mnt/a/big.img\n";
        for (int i = 0; i < kMillion; ++i) out << "Ofs_" << int64_t{i} * kBlockSize << "=65536\n";
    }
    const auto fileBytes = static_cast<int64_t>(std::filesystem::file_size(path));
    bool ok = false;
    {
        const int64_t before = StatusBytes("VmRSS");
        const auto start = Clock::now();
        tavrel::JobFile jobFile(path);
        ok = jobFile.ReadInteger("Job_1", "ofs_68719411200", 0) == kBlockSize;
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const int64_t after = StatusBytes("VmRSS");
        std::printf("store.million_file_mib %.1f\n", Mib(fileBytes));
        std::printf("store.million_load_s %.3f\n", took);
        std::printf("store.million_rss_mib %.1f\n", Mib(after - before));
        std::printf("store.million_bytes_per_record %.1f\n",
                    static_cast<double>(after - before) / kMillion);
        std::printf("store.peak_rss_mib %.1f\n", Mib(StatusBytes("VmHWM")));
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!ok) std::fprintf(stderr, "the last record did not read back\n");
    return ok;
}

}  // namespace

// A window of 1000 records lasts about 2 ms, so one preemption by the rest of
// a shared machine moves a single run's growth figure a lot: the job runs
// kRuns times and each figure printed is the median over the runs.
int main() {
    std::vector<double> medianUs;
    std::vector<double> growth;
    std::vector<double> readAllS;
    for (int run = 0; run < kRuns; ++run) {
        Figures figures;
        if (!RunOnce(figures)) return 1;
        medianUs.push_back(figures.recordMedianUs);
        growth.push_back(figures.recordGrowth);
        readAllS.push_back(figures.readAllS);
    }
    std::printf("store.record_median_us %.1f\n", Median(medianUs));
    std::printf("store.record_growth %.2f\n", Median(growth));
    std::printf("store.read_all_s %.3f\n", Median(readAllS));
    if (!MillionRecords() || !MillionLoad()) return 1;
    return 0;
}
