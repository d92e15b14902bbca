/*
 * Compares each source that opens with the job's sample, in row order, and stops at the first with
 * other bytes. Matching paths are collected on the way, and those found before a mismatch stay in
 * the caller's set.
 */
#include "ResumeSources.h"

#include "FileLayer.h"

namespace tavrel {

std::string OtherFileAmongSources(FileLayer& files, const std::vector<SourceRow>& rows,
                                  int64_t jobSize, const RecordedSample& sample,
                                  std::multiset<std::string>& compared) {
    ReadBuffer buffer = files.NewReadBuffer(static_cast<int32_t>(sample.Bytes.size()));
    if (!buffer) return {};
    for (size_t i = 0; i < rows.size(); ++i) {
        int64_t size = 0;
        const int fd = files.OpenSource(rows[i].Path, size);
        if (fd < 0) continue;
        // A source of another size is not read: it is neither refused nor counted as matching.
        const SampleMatch match = size == jobSize
                                      ? CompareWithSample(files, fd, buffer.get(), sample)
                                      : SampleMatch::Unread;
        files.CloseSource(fd);
        if (match == SampleMatch::Same) compared.insert(rows[i].Path);
        if (match == SampleMatch::Different)
            return OtherBytesText(
                "Source " + std::to_string(i + 1) + " " + "\"" + rows[i].Path + "\"", sample);
    }
    return {};
}

}  // namespace tavrel
