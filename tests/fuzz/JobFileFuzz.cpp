// Feeds arbitrary bytes as a job file to every read of the store, then writes
// one key and erases one section, checking against a second store on the
// same file that everything else reads as before.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CurrentJob.h"
#include "JobFile.h"
#include "SavedJobs.h"

namespace {

// Both are set once in LLVMFuzzerInitialize and then stay. The folder lasts for the whole process,
// while the file in it is replaced for each input.
std::string gDir;
std::string gPath;

// Runs at exit, so it takes the error code form of remove_all: a failed removal is ignored instead
// of throwing.
void RemoveScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
}

// Aborts so that the fuzzer sees a crash and keeps the input. Exit handlers do not run on abort,
// so the scratch folder with the job file stays on disk.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "jobfile_fuzz: %s\n", what.c_str());
    std::abort();
}

// A carriage return is blank, so lines ending in CR LF read like those ending in LF. The line feed
// is not, as it separates lines.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Folds ASCII letters only and leaves bytes above 127 as they are, whatever the locale.
std::string Fold(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return folded;
}

// Names that the file itself suggests, plus the ones the program uses.
void CollectNames(std::string_view text, std::vector<std::string>& sections,
                  std::vector<std::string>& keys) {
    // The fixed names keep both lists from being empty, which the modulo picks further down rely
    // on. "job_1" names the same section as "Job_1" in other case, and "" tries the empty name.
    sections = {"Job_0", "Job_1", "Job_2", "job_1", ""};
    keys = {"fname", "srcn", "zl", "Ofs_0", "src_0"};
    size_t begin = 0;
    // A line adds at most one name to each list, so neither grows past 12 and one full read stays
    // within 144 pairs.
    while (begin < text.size() && sections.size() < 12 && keys.size() < 12) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(begin, end - begin);
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        // Without open < close the length would wrap round: in "]x[" the bracket that closes comes
        // first.
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            sections.push_back(std::string(line.substr(open + 1, close - open - 1)));
        }
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos) keys.push_back(std::string(line.substr(0, equals)));
        begin = end + 1;
    }
}

// What the text says a key holds, read the plain way, line by line, with no
// index: the first copy of a section and the first line of a key win. The
// store keeps block records in a compact form; this is what it must match.
std::optional<std::string> ReferenceValue(std::string_view text, const std::string& section,
                                          const std::string& key) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // The names asked for are trimmed and folded just like those in the text, so " JOB_1 " finds
    // [Job_1].
    const std::string wantedSection = Fold(Trim(section));
    const std::string wantedKey = Fold(Trim(key));
    enum { Before, In, After } where = Before;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = Trim(text.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty() || line[0] == ';') continue;
        // A line that opens a bracket and never closes it is no header and goes on to the key
        // test: "[a=1" is a key named "[a".
        const size_t close = line[0] == '[' ? line.find(']') : std::string::npos;
        if (close != std::string::npos) {
            const bool same = Fold(Trim(std::string_view(line).substr(1, close - 1))) == wantedSection;
            // Tested before the name is compared, so a second header of the same name also ends
            // the search and later copies are never read.
            if (where == In) return std::nullopt;  // the first copy ended without the key
            if (same && where == Before) where = In;
            continue;
        }
        const size_t equals = line.find('=');
        if (where != In || equals == std::string::npos) continue;
        const std::string name = Fold(Trim(std::string_view(line).substr(0, equals)));
        // An empty name matches nothing, so a line such as "=x" cannot be read. The value is
        // trimmed first and then cut to 2047 bytes, the same order the write check uses.
        if (!name.empty() && name == wantedKey)
            return Trim(std::string_view(line).substr(equals + 1)).substr(0, 2047);
    }
    return std::nullopt;
}

using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

// Entries are filed under folded names, so "Job_1" and "job_1" share one. Each key is read as text
// and as a number, which puts both ways of reading under every comparison.
Snapshot ReadAll(tavrel::JobFile& jobFile, const std::vector<std::string>& sections,
                 const std::vector<std::string>& keys) {
    Snapshot snapshot;
    for (const std::string& section : sections) {
        snapshot[{Fold(Trim(section)), "\x01exists"}] = jobFile.SectionExists(section) ? "1" : "0";
        for (const std::string& key : keys) {
            // The odd default tells a missing key from one with an empty value.
            std::string value = jobFile.ReadString(section, key, "\x01none");
            const int32_t number = jobFile.ReadInteger(section, key, 12345);
            value += "|" + std::to_string(number);
            snapshot[{Fold(Trim(section)), Fold(Trim(key))}] = value;
        }
    }
    return snapshot;
}

// Both snapshots must come from the same name lists, since only the names in before are looked up.
// An empty key leaves out the whole section, as an erase needs.
void ExpectSameExcept(const Snapshot& before, const Snapshot& after, const std::string& section,
                      const std::string& key, const char* what) {
    for (const auto& [name, value] : before) {
        // The mark for the section's existence is left out as well, because a write may create the
        // section.
        if (name.first == section &&
            (key.empty() || name.second == key || name.second == "\x01exists")) {
            continue;
        }
        const auto found = after.find(name);
        if (found == after.end() || found->second != value) {
            Fail(std::string(what) + " changed an unrelated key: [" + name.first + "] " +
                 name.second);
        }
    }
}

// The stream closes on return, so the bytes are in the file before a store opens it.
void Store(std::string_view bytes) {
    std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tmpfs where there is one: the store's rewrites sync the file.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tavrel-fuzz-XXXXXX").string();
    // mkdtemp puts the real name into pattern in place of the X characters.
    if (mkdtemp(pattern.data()) == nullptr) Fail("no scratch folder");
    gDir = pattern;
    gPath = gDir + "/tavrel.ini";
    // Registered only once gDir is set, so the removal never runs on an empty path.
    std::atexit(RemoveScratch);
    return 0;
}

// One store, jobFile, lives through the reads, the write and the erase. After each change a new
// store reads the same file from disk, so what jobFile holds in memory is compared with what it
// really wrote.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Store(text);

    std::vector<std::string> sections;
    std::vector<std::string> keys;
    CollectNames(text, sections, keys);

    tavrel::JobFile jobFile(gPath);
    const Snapshot before = ReadAll(jobFile, sections, keys);
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            if (Trim(section).find('\n') != std::string::npos) continue;
            const auto expected = ReferenceValue(text, section, key);
            if (jobFile.ReadString(section, key, "\x01none") != expected.value_or("\x01none"))
                Fail("[" + section + "] " + key + " reads otherwise than its line says");
        }
    }
    (void)tavrel::ChooseCurrentJob(jobFile);
    (void)tavrel::ListSavedJobs(jobFile);
    // A long source list costs one read per row; the cap has its own test.
    const std::string& loaded = sections[sections.size() - 1];
    if (jobFile.ReadInteger(loaded, "srcn", 0) <= 64) (void)tavrel::LoadSavedJob(jobFile, loaded);

    // The write: a name and value taken from the input itself.
    const uint8_t pick = size > 0 ? data[size - 1] : 0;
    // The last input byte steers the write. With only the five fixed names in each list, 13 picks
    // section 13 % 5 = 3, "job_1", and key 13 / 8 = 1, "srcn". Being odd, it also has line breaks
    // removed from the value.
    const std::string& section = sections[pick % sections.size()];
    const std::string& key = keys[(pick / 8) % keys.size()];
    // The length can reach 40 + 255 * 12 = 3100 bytes, enough to pass the cut at 2047.
    std::string value(text.substr(0, std::min<size_t>(size, 40 + pick * 12)));
    if (pick & 1)
        value.erase(std::remove_if(value.begin(), value.end(),
                                   [](char c) { return c == '\r' || c == '\n'; }),
                    value.end());

    const std::string foldedSection = Fold(Trim(section));
    const std::string foldedKey = Fold(Trim(key));
    bool written = true;
    try {
        jobFile.WriteString(section, key, value);
    } catch (const tavrel::EIniFileException&) {
        // A refusal is a valid result, but it must then leave every value as it was. Any other
        // exception type ends the run as a failure.
        written = false;
    }
    const Snapshot mine = ReadAll(jobFile, sections, keys);
    {
        tavrel::JobFile second(gPath);
        if (ReadAll(second, sections, keys) != mine) Fail("a second store reads otherwise");
        if (written) {
            // Reading back gives the trimmed and cut value, not the bytes passed in.
            const std::string expected = Trim(value).substr(0, 2047);
            if (jobFile.ReadString(section, key, "\x01none") != expected ||
                second.ReadString(section, key, "\x01none") != expected) {
                Fail("the written value does not read back");
            }
            if (!second.SectionExists(section)) Fail("the written section does not exist");
            ExpectSameExcept(before, mine, foldedSection, foldedKey, "a write");
        } else if (mine != before) {
            Fail("a refused write changed the file");
        }
    }

    try {
        jobFile.EraseSection(section);
    } catch (const tavrel::EIniFileException&) {
        // Unlike a write, an erase has no valid refusal, even when the section does not exist.
        Fail("erasing failed");
    }
    tavrel::JobFile third(gPath);
    // The input may hold several copies of a section. All must go, or erasing the first would
    // bring the next one to light.
    if (jobFile.SectionExists(section) || third.SectionExists(section)) {
        Fail("an erased section still exists");
    }
    if (third.ReadString(section, key, "\x01none") != "\x01none") Fail("an erased key reads");
    const Snapshot afterErase = ReadAll(third, sections, keys);
    if (ReadAll(jobFile, sections, keys) != afterErase) Fail("a second store reads otherwise");
    // Compared with the state after the write, not with the input, so only the erase can account
    // for a difference.
    ExpectSameExcept(mine, afterErase, foldedSection, "", "an erase");
    return 0;
}
