// Writes job records without end and reports each one on stdout ("r <n>"
// for Ofs record n, "z <n>" for a header rewrite) once its call returned,
// until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "JobFile.h"

namespace {

void Report(char kind, long n) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%c %ld\n", kind, n);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    tavrel::JobFile jobFile(argv[1]);
    jobFile.WriteString("Job_1", "fname", "data.bin");
    for (long n = 0;; ++n) {
        jobFile.WriteInteger("Job_1", "Ofs_" + std::to_string(n * 65536), 65536);
        Report('r', n);
        // Rewrites too, so that a kill can also land in one of them.
        if (n % 16 == 0) {
            jobFile.WriteInteger("Job_1", "zl", static_cast<int32_t>(n));
            Report('z', n);
        }
        if (n % 50 == 0) jobFile.WriteInteger("Job_2", "zl", static_cast<int32_t>(n));
    }
}
