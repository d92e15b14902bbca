// The cost of recording finished blocks in a job file that already holds
// other jobs, one of them after the job being recorded, and of looking every
// record up again the way Go does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "JobFile.h"

namespace {

constexpr int kRecords = 65536;
constexpr int kBlockSize = 65536;
constexpr int kWindow = 1000;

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

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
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
            if (jobFile.ReadInteger("Job_3", key, 0) != kBlockSize) status = 1;
        }
        const double readAllS = std::chrono::duration<double>(Clock::now() - readStart).count();
        if (status != 0) std::fprintf(stderr, "a record did not read back\n");

        const double growth =
            Mean(recordUs, kRecords - kWindow, kRecords) / Mean(recordUs, 0, kWindow);
        std::vector<double> sorted = recordUs;
        std::nth_element(sorted.begin(), sorted.begin() + kRecords / 2, sorted.end());
        std::printf("store.record_median_us %.1f\n", sorted[kRecords / 2]);
        std::printf("store.record_growth %.2f\n", growth);
        std::printf("store.read_all_s %.3f\n", readAllS);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
