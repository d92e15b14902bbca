/*
 * Numbers sources so that those which are one file share a number. DistinctFiles first brings each
 * path to its plain form, then links matching pairs into groups, and last numbers the groups in
 * list order. The disk is never asked: what is known of an opened file comes in with the source.
 */
#include "SameFile.h"

#include <algorithm>
#include <numeric>

namespace tavrel {

std::string PlainPath(std::string_view path) {
    std::string plain;
    plain.reserve(path.size());
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        const bool last = end == path.size();
        if (part.empty() || part == ".") {
            // "a//b", "a/./b": nothing between the slashes; only a leading
            // "/" means something.
            if (at == 0 && part.empty()) plain += '/';
        } else {
            plain.append(part);
            if (!last) plain += '/';
        }
        at = end + 1;
    }
    // "a/." and "a/" name the folder a; "/" stays "/".
    if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    // Only paths such as "." or "./" end up empty here; they give back their first character, ".",
    // the current folder.
    return plain.empty() && !path.empty() ? std::string(path.substr(0, 1)) : plain;
}

std::vector<int> DistinctFiles(const std::vector<SourceFile>& sources) {
    const size_t count = sources.size();
    std::vector<std::string> plain(count);
    for (size_t i = 0; i < count; ++i) plain[i] = PlainPath(sources[i].Path);
    // Union-find over the sources; the root is always the earliest member.
    std::vector<size_t> root(count);
    std::iota(root.begin(), root.end(), size_t{0});
    // Climbs to the group's root and shortens the chain on the way.
    const auto find = [&root](size_t i) {
        while (root[i] != i) i = root[i] = root[root[i]];
        return i;
    };
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < i; ++j) {
            const bool sameFile = sources[i].Facts && sources[j].Facts &&
                                  sources[i].Facts->SameFileAs(*sources[j].Facts);
            // Missing facts prove nothing, so then the paths alone decide.
            if (plain[i] != plain[j] && !sameFile) continue;
            const size_t a = find(i);
            const size_t b = find(j);
            // Groups merge whole: if source 2 has the path of 0 and the inode of 1, all three end
            // under root 0.
            if (a != b) root[std::max(a, b)] = std::min(a, b);
        }
    }
    std::vector<int> files(count, -1);
    int next = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t first = find(i);
        // The root is never later than its members, so files[first] is already set.
        files[i] = first == i ? next++ : files[first];
    }
    return files;
}

int CountFiles(const std::vector<int>& files) {
    // The numbers have no gaps, so the largest plus one is the count.
    return files.empty() ? 0 : *std::max_element(files.begin(), files.end()) + 1;
}

}  // namespace tavrel
