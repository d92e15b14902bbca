// The baseline of the folder benchmark: the barest durable copy of a tree,
// one file after another, each written to a temporary name, synced and
// renamed into place (what any copy that survives a power cut must do at the
// least). Sub-folders are made as they come.
//
//   durable_loop SOURCE_DIR TARGET_DIR     prints the seconds it took
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool CopyOne(const std::string& from, const std::string& to, std::vector<char>& buffer) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::string tmp = to + ".tmp";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) ok = false;
        if (got <= 0) break;
        for (ssize_t put = 0; ok && put < got;) {
            const ssize_t n = ::write(out, buffer.data() + put, static_cast<size_t>(got - put));
            if (n <= 0) ok = false;
            else put += n;
        }
        if (!ok) break;
    }
    ok = ok && ::fdatasync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok && ::rename(tmp.c_str(), to.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: durable_loop SOURCE_DIR TARGET_DIR\n");
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path target = argv[2];
    std::vector<char> buffer(size_t{1} << 20);
    const auto start = std::chrono::steady_clock::now();
    std::error_code error;
    fs::create_directories(target, error);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
        const fs::path to = target / fs::relative(entry.path(), source);
        if (entry.is_directory()) {
            fs::create_directories(to, error);
        } else if (entry.is_regular_file() && !CopyOne(entry.path(), to, buffer)) {
            std::fprintf(stderr, "durable_loop: cannot copy %s\n", entry.path().c_str());
            return 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
    return 0;
}
