// The job file store: an INI file with one section per job.
//
// Every call goes to the file itself (the change is on disk when a write
// returns), but the store keeps what the file says in memory so that a
// record costs O(1): it is revalidated with one stat per call and read
// again, in one pass, only when another program changed the file. The
// file's text is not held: block records cost about a bit each, and an
// edit that rewrites the file (rare) reads it back first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// A write to the job file failed: "Unable to write to <full path>".
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JobFile {
public:
    // Touches no file: a missing file reads as empty and is created by the
    // first write.
    explicit JobFile(std::string fullPath);
    ~JobFile();  // UpdateFile()

    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;

    const std::string& FileName() const { return path_; }

    // Reads never fail: anything missing or malformed gives the default.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def);
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def);
    bool SectionExists(std::string_view section);
    // The sections that exist (hold a key), folded to lower case, sorted.
    std::vector<std::string> ReadSections();
    // How many key lines stand under later copies of the section (its header
    // written again further down): reads see only the first copy, and the
    // first write to the section that is no plain append drops them.
    size_t ShadowedKeys(std::string_view section);
    // The key names of a section, folded to lower case, sorted; empty when
    // the section does not exist.
    std::vector<std::string> ReadSection(std::string_view section);
    // Calls visit(foldedKey, value) for every key of a section, in no
    // particular order, in one pass under the store's lock: visit must not
    // call the store. Values are cut as ReadString cuts them.
    void VisitSection(std::string_view section,
                      const std::function<void(std::string_view, std::string_view)>& visit);
    // The same keys, with the block records that the store holds in compact
    // form ("ofs_<offset>" keys in Go's own spelling, whose value is the
    // length common to them) given as record(offset, length) in ascending
    // order of offset, and every other key as other(foldedKey, value). The
    // costs of a million records are those of the records, not of their text.
    void VisitRecords(std::string_view section, const std::function<void(int64_t, int32_t)>& record,
                      const std::function<void(std::string_view, std::string_view)>& other);

    // Writes raise EIniFileException and leave the file as it was; so does a
    // name or value that would not read back (a line break, a key with "="...).
    // A key added to a section that is not the last one in the file first
    // moves that section to the end (one atomic rewrite), so that the keys
    // that follow it are plain appends.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    void EraseSection(std::string_view section);
    // Removes, in one atomic rewrite, the keys of the section for which
    // drop(folded key name, value) holds; nothing is written when none does.
    void EraseKeys(std::string_view section,
                   const std::function<bool(const std::string&, std::string_view)>& drop);

    // Raises EIniFileException, writing nothing, when writes cannot succeed
    // for want of a writable file or folder (read-only, gone, not a file).
    // A full disk shows only at a write.
    void CheckWritable();

    // Writes out anything pending; the store writes through, so this is a
    // sync of the lines appended since the last one (and of the folder when
    // they made the file), on the caller's thread.
    void UpdateFile();

    // Asks for the lines appended since the last sync to be synced to the
    // disk (one fdatasync for all of them), on a thread of the store's own:
    // returns at once, and neither the caller nor a writer waits for the
    // disk. The monitor asks once per tick, so a power cut loses at most the
    // records of the last tick. The thread ends with the store.
    void RequestSync();

    // For a quit that leaves threads behind (stuck in reads on a hung
    // share): syncs what was appended, closes the file and refuses every
    // later write with EIniFileException, so that a thread that comes back
    // after the data folder has been given up writes nothing. Reads go on.
    void Close();

private:
    struct Impl;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel
