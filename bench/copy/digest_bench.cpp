// Hashes a file the way a run checks its checksum (HashFile: OpenSSL EVP in
// pieces of 64 KiB) and prints the checksum and the seconds it took.
//
//   digest_bench FILE [sha256|sha512]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "PrefixHasher.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: digest_bench FILE [sha256|sha512]\n");
        return 2;
    }
    const tavrel::DigestKind kind = argc > 2 && std::string(argv[2]) == "sha512"
                                        ? tavrel::DigestKind::Sha512
                                        : tavrel::DigestKind::Sha256;
    struct stat info {};
    if (::stat(argv[1], &info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const std::string hex = tavrel::HashFile(argv[1], info.st_size, kind, error);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (hex.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s %.3f\n", hex.c_str(), took.count());
    return 0;
}
