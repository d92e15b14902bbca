/*
 * Converts checksums between text and JobDigest, and computes them with OpenSSL. Text enters by a
 * strict route, ParseDigestKey, or a lenient one, ParseDigestEntry, which answers a refusal with a
 * sentence. Both cut off the tag with TagPrefix and store the hex in lower case, the form Hasher
 * also produces, so two checksums of one kind can be compared as plain strings. A Hasher takes the
 * data through Update in file order, then one FinishHex.
 */
#include "Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tavrel {

const char* DigestName(DigestKind kind) {
    return kind == DigestKind::Sha256 ? "SHA-256" : "SHA-512";
}

const char* DigestTag(DigestKind kind) {
    return kind == DigestKind::Sha256 ? "sha256" : "sha512";
}

size_t DigestHexLength(DigestKind kind) {
    return kind == DigestKind::Sha256 ? 64 : 128;
}

namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Narrows the view without copying, so the result still points into the caller's characters.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// "sha256:" or "sha512:" at the start, any case.
std::optional<DigestKind> TagPrefix(std::string_view& text) {
    // Both tags with their colon are 7 characters long. A shorter text gives a shorter head, which
    // matches neither tag and leaves `text` as it was.
    const std::string head = Lower(text.substr(0, 7));
    for (DigestKind kind : {DigestKind::Sha256, DigestKind::Sha512}) {
        if (head == std::string(DigestTag(kind)) + ":") {
            text.remove_prefix(7);
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string DigestKey(const JobDigest& digest) {
    return std::string(DigestTag(digest.Kind)) + ":" + digest.Hex;
}

std::optional<JobDigest> ParseDigestKey(std::string_view text) {
    const std::optional<DigestKind> kind = TagPrefix(text);
    // The tag is already cut off here, so only the digits are counted: a SHA-256 value is 7 + 64 =
    // 71 characters in all. Nothing is trimmed, so a trailing line break is refused.
    if (!kind || text.size() != DigestHexLength(*kind)) return std::nullopt;
    for (char c : text)
        if (!IsHex(c)) return std::nullopt;
    // From stays empty, which DigestGiven counts as given until a caller fills it in.
    return JobDigest{*kind, Lower(text), {}};
}

DigestEntry ParseDigestEntry(std::string_view text, std::optional<DigestKind> kind) {
    text = Trimmed(text);
    // Blanks are not trimmed again after the tag, so "sha256: ab" is refused for its blank.
    if (const std::optional<DigestKind> tagged = TagPrefix(text)) {
        if (kind && *kind != *tagged)
            return {std::nullopt, std::string("The checksum is marked as ") + DigestName(*tagged) +
                                      ", not " + DigestName(*kind) + "."};
        kind = tagged;
    }
    // Also catches a tag with nothing after it.
    if (text.empty()) return {std::nullopt, "The checksum is empty."};
    // Checked before the length, so a stray character is named instead of being counted as a
    // digit.
    for (char c : text) {
        if (!IsHex(c))
            return {std::nullopt,
                    "A checksum holds only the hex digits 0-9 and a-f; this one holds \"" +
                        std::string(1, c) + "\"."};
    }
    if (!kind) {
        if (text.size() == DigestHexLength(DigestKind::Sha256))
            kind = DigestKind::Sha256;
        else if (text.size() == DigestHexLength(DigestKind::Sha512))
            kind = DigestKind::Sha512;
        else
            return {std::nullopt,
                    "A checksum has 64 hex digits (SHA-256) or 128 (SHA-512); this "
                    "one has " +
                        std::to_string(text.size()) + "."};
    }
    // Matters when the kind came from the caller or a tag: 64 digits with Sha512 are refused here.
    if (text.size() != DigestHexLength(*kind))
        return {std::nullopt, std::string("A ") + DigestName(*kind) + " checksum has " +
                                  std::to_string(DigestHexLength(*kind)) +
                                  " hex digits; this one has " + std::to_string(text.size()) + "."};
    return {JobDigest{*kind, Lower(text), kDigestGiven}, {}};
}

bool DigestGiven(const JobDigest& digest) {
    return digest.From.empty() || digest.From == kDigestGiven;
}

std::string DigestOrigin(const JobDigest& digest) {
    if (DigestGiven(digest)) return "the given checksum";
    return "\"" + digest.From + "\"";
}

std::string DescribeDigest(const JobDigest& digest) {
    if (DigestGiven(digest))
        return std::string("the given ") + DigestName(digest.Kind) + " checksum";
    return std::string("the ") + DigestName(digest.Kind) + " checksum in \"" + digest.From + "\"";
}

struct Hasher::Context {
    EVP_MD_CTX* Evp = nullptr;
    // Freeing null is allowed, so this also holds when EVP_MD_CTX_new failed and the constructor
    // throws.
    ~Context() { EVP_MD_CTX_free(Evp); }
};

Hasher::Hasher(DigestKind kind) : context_(std::make_unique<Context>()) {
    context_->Evp = EVP_MD_CTX_new();
    const EVP_MD* md = kind == DigestKind::Sha256 ? EVP_sha256() : EVP_sha512();
    if (!context_->Evp || EVP_DigestInit_ex(context_->Evp, md, nullptr) != 1)
        throw std::runtime_error(std::string("Cannot set up the ") + DigestName(kind) + " hash");
}

// Defined here because unique_ptr needs the complete Context to delete it.
Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t length) {
    if (EVP_DigestUpdate(context_->Evp, data, length) != 1)
        throw std::runtime_error("The checksum's hash failed");
}

std::string Hasher::FinishHex() {
    // Room for the longest digest; `size` tells how many bytes were filled, 32 for SHA-256.
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->Evp, raw, &size) != 1)
        throw std::runtime_error("The checksum's hash failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 175 gives 10 and 15, written "af".
        hex += kDigits[raw[i] >> 4];
        hex += kDigits[raw[i] & 15];
    }
    return hex;
}

}  // namespace tavrel
