// Checksums of a whole file: the two kinds published beside downloads, their
// text forms, and an incremental hash through OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

enum class DigestKind { Sha256, Sha512 };

// A checksum to check the file against, and where it came from.
struct JobDigest {
    DigestKind Kind = DigestKind::Sha256;
    std::string Hex;   // lower-case hex digits
    std::string From;  // kDigestGiven, or the path of the sum file that listed it
};

// Why Go cannot take a job's checksum as it is.
enum class DigestTrouble {
    None,
    Damaged,         // the job keeps a "digest" that is no checksum
    SumFileChanged,  // the sum file the job's checksum came from now gives another
};

// The job file's "digestfrom" for a checksum typed or pasted by the user.
inline constexpr const char* kDigestGiven = "given";

// "SHA-256" / "SHA-512", as people write them.
const char* DigestName(DigestKind kind);
// "sha256" / "sha512", as the job file and sha256sum's name write them.
const char* DigestTag(DigestKind kind);
// Hex digits of a checksum of this kind: 64 or 128.
size_t DigestHexLength(DigestKind kind);

// The job file's "digest" value, "sha256:<hex>".
std::string DigestKey(const JobDigest& digest);
// Back from the job file; nothing for anything but a well-formed value.
std::optional<JobDigest> ParseDigestKey(std::string_view text);

// A checksum as a person enters it: blanks around it are dropped and upper
// case is fine. `kind` is nothing when the length tells (64 or 128 digits)
// or when the text starts with "sha256:" / "sha512:".
struct DigestEntry {
    std::optional<JobDigest> Digest;  // with From = kDigestGiven
    std::string Problem;              // a sentence when refused
};
DigestEntry ParseDigestEntry(std::string_view text, std::optional<DigestKind> kind);

// Whether the user gave the checksum (rather than a sum file).
bool DigestGiven(const JobDigest& digest);

// Where a checksum came from, for a sentence: "the given checksum" or the
// sum file's path in quotes.
std::string DigestOrigin(const JobDigest& digest);
// The checksum for a sentence: "the given SHA-256 checksum" or "the SHA-256
// checksum in \"/mnt/a/SHA256SUMS\"".
std::string DescribeDigest(const JobDigest& digest);

// An incremental hash of one kind (OpenSSL EVP: it uses the CPU's SHA
// instructions where there are some). Throws std::runtime_error when OpenSSL
// cannot set it up.
class Hasher {
public:
    explicit Hasher(DigestKind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Update(const void* data, size_t length);
    // The checksum of everything given, in lower-case hex. Ends the hash.
    std::string FinishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace tavrel
