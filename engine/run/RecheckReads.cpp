#include "RecheckReads.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "BoundedTasks.h"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks at the caller's stop flag, which nobody signals.
constexpr auto kStopLook = std::chrono::milliseconds(50);

// What the reading threads share with the wait. Each thread holds it, so a
// thread left in a hung call outlives the recheck safely.
struct Shared {
    std::mutex Lock;  // guards everything below
    std::condition_variable Changed;
    std::vector<FileReading> Readings;
    std::vector<char> Ended;
    std::vector<std::optional<Clock::time_point>> InCallSince;
    Clock::duration Slowest{};  // the slowest block read that came back
    bool Stop = false;          // the threads read no further block
};

// One file's blocks, read by the thread of reading `r`: a failed read is
// tried once more on a fresh open; a file that does not open (or no longer
// holds the job's file) gives no more.
void ReadFile(Shared& shared, size_t r, FileLayer& files, const FileToRecheck& file,
              const std::vector<RecheckBlock>& blocks, uint32_t blockBytes) {
    const auto call = [&](auto&& what) {
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard lock(shared.Lock);
            shared.InCallSince[r] = start;
        }
        auto result = what();
        std::lock_guard lock(shared.Lock);
        shared.InCallSince[r].reset();
        return std::make_pair(result, Clock::now() - start);
    };
    const auto stopped = [&] {
        std::lock_guard lock(shared.Lock);
        return shared.Stop;
    };
    ReadBuffer buffer = files.NewReadBuffer(static_cast<int32_t>(blockBytes));
    if (!buffer) return;
    int fd = -1;
    bool facts = false;
    const auto open = [&] {
        int64_t found = -1;
        fd = call([&] { return files.OpenSource(file.Path, found); }).first;
        if (fd < 0) return false;
        FileFacts opened;
        if (!facts && files.FactsOf(fd, opened) == 0) {
            facts = true;
            std::lock_guard lock(shared.Lock);
            shared.Readings[r].Opened = opened;
        }
        bool usable = file.Size < 0 || found == file.Size;
        for (const std::string& other : file.NotFiles)
            usable = usable && !files.SameFile(fd, other);
        if (!usable) {
            files.CloseSource(fd);
            fd = -1;
        }
        return usable;
    };
    for (size_t i = 0; i < blocks.size() && !stopped(); ++i) {
        bool read = false;
        for (int attempt = 0; attempt < 2 && !read; ++attempt) {
            if (fd < 0 && !open()) return;
            const auto [ok, took] = call(
                [&] { return files.ReadAt(fd, buffer.get(), blocks[i].Length, blocks[i].Offset); });
            read = ok;
            if (!read) {
                files.CloseSource(fd);
                fd = -1;
                continue;
            }
            const BlockSum sum = Sha256Of(buffer.get(), blocks[i].Length);
            std::lock_guard lock(shared.Lock);
            shared.Readings[r].Sums[i] = sum;
            shared.Slowest = std::max(shared.Slowest, took);
        }
    }
    if (fd >= 0) files.CloseSource(fd);
}

}  // namespace

std::optional<std::vector<FileReading>> RecheckReads(const RecheckReadsInput& input) {
    const size_t count = input.ToRead.size();
    auto shared = std::make_shared<Shared>();
    shared->Readings.resize(count);
    for (FileReading& reading : shared->Readings) reading.Sums.resize(input.Blocks.size());
    shared->Ended.resize(count);
    shared->InCallSince.resize(count);
    const auto blocks = std::make_shared<const std::vector<RecheckBlock>>(input.Blocks);
    FileLayer& files = *input.Files;
    for (size_t r = 0; r < count; ++r) {
        const auto ended = [shared, r] {
            {
                std::lock_guard lock(shared->Lock);
                shared->Ended[r] = 1;
            }
            shared->Changed.notify_all();
        };
        detail::LookupThreadStarts();
        try {
            std::thread([shared, r, &files, file = input.ToRead[r], blocks,
                         bytes = input.BlockBytes, ended] {
                try {
                    ReadFile(*shared, r, files, file, *blocks, bytes);
                } catch (...) {
                    // A file that cannot be read backs nothing.
                }
                ended();
                detail::LookupThreadEnds();
            }).detach();
        } catch (const std::system_error&) {
            ended();
            detail::LookupThreadEnds();
        }
    }

    const auto stopAsked = [&] { return input.Stop && input.Stop->load(); };
    std::unique_lock lock(shared->Lock);
    std::vector<char> givenUp(count);
    for (;;) {
        if (stopAsked()) {
            shared->Stop = true;
            return std::nullopt;
        }
        const Clock::time_point now = Clock::now();
        const Clock::duration deadline = ReadDeadline(input.Patience, shared->Slowest);
        bool waiting = false;
        for (size_t r = 0; r < count; ++r) {
            if (shared->Ended[r] || givenUp[r]) continue;
            const auto& since = shared->InCallSince[r];
            if (since && now - *since > deadline)
                givenUp[r] = 1;
            else
                waiting = true;
        }
        if (!waiting) break;
        shared->Changed.wait_for(lock, kStopLook);
    }
    shared->Stop = true;  // only threads left in a hung call are still out
    std::vector<FileReading> readings = shared->Readings;
    for (size_t r = 0; r < count; ++r) readings[r].GivenUp = givenUp[r] != 0;
    return readings;
}

}  // namespace tavrel
