/*
 * Finds out whether a folder's file system ignores letter case, and compares file names
 * accordingly. In asks the file system itself, by looking up one file under its name and under the
 * same name with its case swapped. The answer is kept in the object, and Same folds both names
 * only when case is ignored.
 */
#include "FileNameCase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrel {

namespace {

// Every ASCII letter in the other case.
std::string SwapCase(std::string_view name) {
    // Bytes outside ASCII stay as they are, so a UTF-8 name remains valid.
    std::string swapped(name);
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return swapped;
}

enum class Answer { Same, Different, Unknown };

// Whether "folder/name" with its case swapped leads to the same file;
// Unknown when the name itself leads nowhere.
Answer SwappedLeadsToSame(const std::string& folder, const std::string& name) {
    struct stat original {};
    if (::lstat((folder + "/" + name).c_str(), &original) != 0) return Answer::Unknown;
    struct stat swapped {};
    if (::lstat((folder + "/" + SwapCase(name)).c_str(), &swapped) != 0) return Answer::Different;
    // Both names can exist as separate files where case counts, so only the same device and inode
    // prove them one file.
    return original.st_dev == swapped.st_dev && original.st_ino == swapped.st_ino
               ? Answer::Same
               : Answer::Different;
}

}  // namespace

FileNames FileNames::In(const std::string& dataDir) {
    const std::string folder = dataDir.empty() ? std::string(".") : dataDir;
    // Files that are already there settle the question without writing to the folder; the first
    // one found decides.
    for (const char* name : {"tavrel.lock", "tavrel.ini"}) {
        const Answer answer = SwappedLeadsToSame(folder, name);
        if (answer != Answer::Unknown) return FileNames(answer == Answer::Same);
    }
    std::string probe = folder + "/.tavrel-case-probe-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    // Where no probe can be created, names are taken to differ by case.
    if (fd < 0) return FileNames(false);
    ::close(fd);
    const size_t slash = probe.rfind('/');
    // Must come before the unlink, as the lookup needs the probe to exist.
    const Answer answer = SwappedLeadsToSame(folder, probe.substr(slash + 1));
    ::unlink(probe.c_str());
    return FileNames(answer == Answer::Same);
}

bool FileNames::Same(std::string_view a, std::string_view b) const {
    if (a == b) return true;
    return ignoresCase_ && FoldFileName(a) == FoldFileName(b);
}

std::string FoldFileName(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    int32_t at = 0;
    while (at < length) {
        const int32_t start = at;
        UChar32 c = 0;
        // Moves `at` past the character, or past the ill-formed bytes, and then sets c negative.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) {
            // Not UTF-8: the bytes as they are.
            folded.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            continue;
        }
        // Simple folding maps one character to one: "É" becomes "é", while "ß" stays and does not
        // match "ss".
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        uint8_t out[U8_MAX_LENGTH];
        int32_t outLength = 0;
        U8_APPEND_UNSAFE(out, outLength, c);  // a folded character is at most 4 bytes
        folded.append(reinterpret_cast<const char*>(out), static_cast<size_t>(outLength));
    }
    return folded;
}

}  // namespace tavrel
