// Checksums as people enter them, sum files in the forms sha256sum and
// sha512sum write, and which checksum a job takes when several are found.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "Digest.h"
#include "EngineFixture.h"
#include "PrefixHasher.h"
#include "SumFiles.h"

namespace tavrel::test {
namespace {

// The digests of the three bytes "abc", 64 and 128 lower-case hex digits.
// HashesAreOpenSslsInOnePieceOrMany gets the same two from Hasher, so a mistyped constant shows up
// there.
const std::string kAbc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbc512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// An entry's kind comes from its prefix or, without one, from its length: 64 digits mean SHA-256,
// 128 mean SHA-512. Blanks and line ends around it are dropped, a blank inside it is not. The
// entry ending in "g" still has 64 characters, so only the character itself can be the reason it
// is refused.
TEST(DigestTest, EntriesAreCheckedWhereTheyAreGiven) {
    std::string upper = kAbc256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string text;
        // The kind the caller expects, or nothing when the text alone decides. An expected kind
        // that contradicts the length or the prefix refuses the entry; neither side silently wins.
        std::optional<DigestKind> kind;
        std::optional<DigestKind> accepted;  // nothing: refused
        // Text the refusal must contain. It is empty in the accepted rows, where it is not looked
        // at; in a refused row an empty part would match anything.
        const char* problemPart;
    } cases[] = {
        {kAbc256, std::nullopt, DigestKind::Sha256, ""},
        {"  " + upper + "\r\n", DigestKind::Sha256, DigestKind::Sha256, ""},
        {kAbc512, std::nullopt, DigestKind::Sha512, ""},
        {"sha512:" + kAbc512, std::nullopt, DigestKind::Sha512, ""},
        {"SHA256:" + kAbc256, DigestKind::Sha256, DigestKind::Sha256, ""},
        {"", std::nullopt, std::nullopt, "empty"},
        {kAbc256.substr(1), std::nullopt, std::nullopt, "has 63"},
        {kAbc256.substr(1), DigestKind::Sha256, std::nullopt, "SHA-256 checksum has 64"},
        {kAbc256, DigestKind::Sha512, std::nullopt, "SHA-512 checksum has 128"},
        {kAbc256.substr(0, 63) + "g", std::nullopt, std::nullopt, "\"g\""},
        {kAbc256.substr(0, 30) + " " + kAbc256.substr(30), std::nullopt, std::nullopt, "\" \""},
        {"sha256:" + kAbc256, DigestKind::Sha512, std::nullopt, "marked as SHA-256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DigestEntry entry = ParseDigestEntry(c.text, c.kind);
        ASSERT_EQ(entry.Digest.has_value(), c.accepted.has_value()) << entry.Problem;
        if (entry.Digest) {
            EXPECT_EQ(entry.Digest->Kind, *c.accepted);
            // Whatever was typed, Hex comes back in lower case without prefix or blanks, so that
            // digests can be compared as plain strings.
            EXPECT_EQ(entry.Digest->Hex, *c.accepted == DigestKind::Sha256 ? kAbc256 : kAbc512);
            EXPECT_EQ(entry.Digest->From, kDigestGiven);
        } else {
            EXPECT_NE(entry.Problem.find(c.problemPart), std::string::npos) << entry.Problem;
        }
    }
}

// The key carries the kind as well as the digits, and both must fit together. Refused are an empty
// key, digits without a kind, 128 digits marked sha256, an unknown kind, and 65 digits where 64
// belong.
TEST(DigestTest, JobKeyRoundTripsAndRefusesWhatItDidNotWrite) {
    const JobDigest digest{DigestKind::Sha512, kAbc512, kDigestGiven};
    const std::optional<JobDigest> back = ParseDigestKey(DigestKey(digest));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Kind, DigestKind::Sha512);
    EXPECT_EQ(back->Hex, kAbc512);
    for (const std::string& bad :
         {std::string(), kAbc256, "sha256:" + kAbc512, "md5:" + kAbc256, "sha256:" + kAbc256 + "0"})
        EXPECT_FALSE(ParseDigestKey(bad)) << bad;
}

TEST(DigestTest, HashesAreOpenSslsInOnePieceOrMany) {
    for (DigestKind kind : {DigestKind::Sha256, DigestKind::Sha512}) {
        Hasher whole(kind);
        whole.Update("abc", 3);
        EXPECT_EQ(whole.FinishHex(), kind == DigestKind::Sha256 ? kAbc256 : kAbc512);
        Hasher pieces(kind);
        // The empty piece in the middle must leave the state as it was: "a", "" and "bc" have to
        // hash like "abc".
        for (const char* piece : {"a", "", "bc"}) pieces.Update(piece, std::strlen(piece));
        EXPECT_EQ(pieces.FinishHex(), kind == DigestKind::Sha256 ? kAbc256 : kAbc512);
    }
}

TEST(SumFileTest, FormsOfSumFiles) {
    // Well formed but different from kAbc256, so a parser that takes the wrong line fails on Hex
    // instead of passing by luck.
    const std::string other = std::string(64, '0');
    const struct {
        const char* id;
        std::string text;
        // Whether a line holding nothing but a checksum is taken as the file's own. The same text
        // is tried both ways below: with true it gives kAbc256, with false nothing.
        bool bare;
        std::optional<std::string> hex;  // nothing: the name is not listed
        // Set when the name is listed with two different digests. The first one stays in Digest,
        // so a caller has to look at this flag too; the same digest listed twice is no
        // contradiction.
        bool contradicts;
    } cases[] = {
        {"text mode", other + "  a.bin\n" + kAbc256 + "  f.bin\n", false, kAbc256, false},
        {"binary mode", kAbc256 + " *f.bin\n", false, kAbc256, false},
        {"CRLF", other + "  a.bin\r\n" + kAbc256 + "  f.bin\r\n", false, kAbc256, false},
        // As editors on Windows save it: a byte-order mark before the first line.
        {"byte-order mark", "\xEF\xBB\xBF" + kAbc256 + "  f.bin\r\n" + other + "  a.bin\r\n",
         false, kAbc256, false},
        {"byte-order mark, bare", "\xEF\xBB\xBF" + kAbc256 + "\r\n", true, kAbc256, false},
        {"no line end", kAbc256 + "  f.bin", false, kAbc256, false},
        {"dot slash", kAbc256 + "  ./f.bin\n", false, kAbc256, false},
        {"sha512", kAbc512 + "  f.bin\n", false, kAbc512, false},
        {"BSD tag", "SHA256 (f.bin) = " + kAbc256 + "\n", false, kAbc256, false},
        {"upper-case hex",
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD  f.bin\n", false,
         kAbc256, false},
        {"other names only",
         other + "  a.bin\n" + other + "  f.bin.tmp\n" + other + "  sub/f.bin\n", false,
         std::nullopt, false},
        {"another name with a blank", kAbc256 + "  f.bin \n", false, std::nullopt, false},
        {"bare line with blanks", kAbc256 + " \t\n", true, kAbc256, false},
        {"escaped name", "\\" + kAbc256 + "  d\\\\f.bin\n", false, std::nullopt, false},
        {"comments and junk", "# list\n\nnot a line\n" + kAbc256 + "  f.bin\n", false, kAbc256,
         false},
        {"one space only", kAbc256 + " f.bin\n", false, std::nullopt, false},
        {"bare line counts", kAbc256 + "\n", true, kAbc256, false},
        {"bare line ignored", kAbc256 + "\n", false, std::nullopt, false},
        {"listed twice alike", kAbc256 + "  f.bin\n" + kAbc256 + " *f.bin\n", false, kAbc256,
         false},
        {"listed twice unlike", kAbc256 + "  f.bin\n" + other + "  f.bin\n", false, kAbc256, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const SumListing listing = ParseSumText(c.text, "f.bin", c.bare);
        ASSERT_EQ(listing.Digest.has_value(), c.hex.has_value());
        if (listing.Digest) {
            EXPECT_EQ(listing.Digest->Hex, *c.hex);
        }
        EXPECT_EQ(listing.Contradicts, c.contradicts);
    }
    // An escaped name is unescaped before it is compared.
    EXPECT_TRUE(ParseSumText("\\" + kAbc256 + "  d\\\\f.bin\n", "d\\f.bin", false).Digest);
}

TEST(SumFileTest, FilesThatAreNoSumFilesAreSkippedWithANoteAndAtOnce) {
    TempDir dir;
    WriteFile(dir / "good", kAbc256 + "  f.bin\n");
    // The first line is a valid listing, so only the control bytes after it can cause the skip.
    // The length 3 is needed because the literal begins with a NUL and would otherwise give an
    // empty string.
    WriteFile(dir / "binary", kAbc256 + "  f.bin\n" + std::string("\0\x01\x02", 3));
    // An apparent size of 1 TiB (2 to the power 40) that takes up next to no disk space; reading
    // it to the end would run into the time guard below.
    MakeSparse(dir / "huge", 1LL << 40);
    fs::create_directory(dir / "folder");
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and here
    // none ever does.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    const struct {
        const char* name;
        SumFileRead::Status status;
    } cases[] = {
        {"good", SumFileRead::Status::Listed},    {"missing", SumFileRead::Status::Missing},
        {"binary", SumFileRead::Status::Skipped}, {"huge", SumFileRead::Status::Skipped},
        {"folder", SumFileRead::Status::Skipped}, {"fifo", SumFileRead::Status::Skipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        const SumFileRead read = ReadSumFile(dir / c.name, "f.bin", false);
        EXPECT_EQ(read.What, c.status);
        // A missing sum file is the ordinary case and stays silent; a skipped one must leave a
        // note with its full path, so that the user can tell which file was not used.
        EXPECT_EQ(read.Note.empty(), c.status == SumFileRead::Status::Listed ||
                                         c.status == SumFileRead::Status::Missing);
        if (!read.Note.empty()) {
            EXPECT_NE(read.Note.find(dir / c.name), std::string::npos);
        }
        // A hang guard, not a timing figure: a FIFO must not wait for a writer.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    }
    EXPECT_EQ(ReadSumFile(dir / "good", "f.bin", false).Digest->From, dir / "good");
}

// The names are found in either case. f.bin.SHA512 holds a bare checksum, which counts because the
// file is named after f.bin, while SHA512SUMS lists only another file and so adds neither a digest
// nor a note.
TEST(SumFileTest, SumFilesBesideASourceInTheirUsualSpellings) {
    TempDir dir;
    WriteFile(dir / "sha256sums", kAbc256 + "  f.bin\n");
    WriteFile(dir / "f.bin.SHA512", kAbc512 + "\n");
    WriteFile(dir / "SHA512SUMS", kAbc512 + "  other.bin\n");
    const SumSearch search = SearchSumFiles(dir.Path(), "f.bin");
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(search.Found.size(), 2u);
    EXPECT_EQ(search.Found[0].From, dir / "sha256sums");
    EXPECT_EQ(search.Found[1].From, dir / "f.bin.SHA512");
    EXPECT_TRUE(search.Notes.empty());
    EXPECT_FALSE(search.LookAgain);
}

// Only digests of one kind can contradict each other. Here a, b and given are SHA-256 with
// different digits, and c is SHA-512, so c never causes a conflict in the calls below.
TEST(SumFileTest, ChecksumsThatDisagreeAreNamedBoth) {
    const JobDigest a{DigestKind::Sha256, kAbc256, "/a/SHA256SUMS"};
    const JobDigest b{DigestKind::Sha256, std::string(64, '1'), "/b/f.bin.sha256"};
    const JobDigest c{DigestKind::Sha512, kAbc512, "/c/SHA512SUMS"};
    const JobDigest given{DigestKind::Sha256, std::string(64, '2'), kDigestGiven};

    // The same digest found twice agrees with itself, and c standing first in the list does not
    // make it the choice.
    DigestChoice choice = ChooseDigest(std::nullopt, {c, a, a}, "f.bin");
    ASSERT_TRUE(choice.Digest);
    EXPECT_EQ(choice.Digest->From, "/a/SHA256SUMS");  // SHA-256 first, then SHA-512
    EXPECT_TRUE(choice.Conflict.empty());

    // The two that disagree need not be neighbours in the list. No digest is chosen at all, not
    // even c, which nothing contradicts.
    choice = ChooseDigest(std::nullopt, {a, c, b}, "f.bin");
    EXPECT_FALSE(choice.Digest);
    EXPECT_NE(choice.Conflict.find("\"/a/SHA256SUMS\" and \"/b/f.bin.sha256\""), std::string::npos)
        << choice.Conflict;

    choice = ChooseDigest(given, {c, a}, "f.bin");
    EXPECT_FALSE(choice.Digest);
    EXPECT_NE(choice.Conflict.find("The given checksum and \"/a/SHA256SUMS\""), std::string::npos)
        << choice.Conflict;

    // The sum file that gave the job its checksum now gives another (it was
    // corrected): said so, not as two files; taken only when asked.
    const JobDigest corrected{DigestKind::Sha256, std::string(64, '3'), "/a/SHA256SUMS"};
    // The known digest and the found one share their From but differ in Hex; that is what tells a
    // changed sum file from two files that disagree.
    choice = ChooseDigest(a, {corrected, c}, "f.bin");
    EXPECT_FALSE(choice.Digest);
    EXPECT_EQ(choice.Trouble, DigestTrouble::SumFileChanged);
    ASSERT_TRUE(choice.Changed);
    // The new digest is handed back even though it was not taken, so a caller can show it before
    // asking again with the last argument true.
    EXPECT_EQ(choice.Changed->Hex, corrected.Hex);
    EXPECT_NE(choice.Conflict.find("took from \"/a/SHA256SUMS\""), std::string::npos)
        << choice.Conflict;
    EXPECT_NE(choice.Conflict.find("has changed"), std::string::npos) << choice.Conflict;
    choice = ChooseDigest(a, {corrected, c}, "f.bin", true);
    ASSERT_TRUE(choice.Digest) << choice.Conflict;
    EXPECT_EQ(choice.Digest->Hex, corrected.Hex);
    // Taken, it must still agree with every other sum file.
    choice = ChooseDigest(a, {corrected, b}, "f.bin", true);
    // The corrected digest, all 3s, replaces a but then meets b, all 1s and also SHA-256. That is
    // a plain conflict between two files, so Trouble is None and not SumFileChanged.
    EXPECT_FALSE(choice.Digest);
    EXPECT_EQ(choice.Trouble, DigestTrouble::None);
    EXPECT_NE(choice.Conflict.find("\"/b/f.bin.sha256\""), std::string::npos) << choice.Conflict;

    // A checksum of the other kind cannot disagree; the known one stays.
    choice = ChooseDigest(c, {a}, "f.bin");
    ASSERT_TRUE(choice.Digest);
    // SHA-256 goes first only while the job has no checksum yet, as in the first call of this
    // test; a known SHA-512 is not swapped for it.
    EXPECT_EQ(choice.Digest->From, "/c/SHA512SUMS");
}

}  // namespace
}  // namespace tavrel::test
