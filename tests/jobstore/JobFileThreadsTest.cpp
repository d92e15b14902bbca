/*
 * Stresses one JobFile shared by eight writer threads and the test's own thread, which reads back
 * finished records and requests syncs meanwhile. Each writer publishes its progress in an atomic
 * counter, and the reader asks only for records below that count, so a wrong answer means a lost
 * or torn record. After the join, both the shared store and a new one read from disk must hold
 * every record.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "JobFile.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using JobFileThreads = StoreTest;

constexpr int kWriters = 8;
constexpr int kRecordsEach = 2000;

// Gives each writer its own range of offsets, so no two threads write the same key: record 0 of
// writer 1 is number 2000, at offset 131072000.
std::string RecordKey(int writer, int i) {
    return "Ofs_" + std::to_string(static_cast<int64_t>(writer * kRecordsEach + i) * 65536);
}

// Values differ for every record and start at 1, so neither a mixed-up record nor the default of
// -1 can pass as correct.
int32_t RecordValue(int writer, int i) {
    return writer * kRecordsEach + i + 1;
}

// Workers record blocks while the window's thread reads the same store and
// asks for syncs.
TEST_F(JobFileThreads, ConcurrentRecordsAreNeitherLostNorTorn) {
    JobFile jobFile(path_);
    jobFile.WriteString("Job_1", "fname", "data.bin");
    jobFile.WriteInteger("Job_1", "zl", 0);

    std::atomic<int> done[kWriters] = {};
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRecordsEach; ++i) {
                jobFile.WriteInteger("Job_1", RecordKey(w, i), RecordValue(w, i));
                // Stored only after the write has returned; the release pairs with the acquire
                // load in the reading loop.
                done[w].store(i + 1, std::memory_order_release);
                // Now and then a header rewrite, and a write elsewhere that
                // moves the job's section away from the end of the file.
                if (w == 0 && i % 250 == 0) jobFile.WriteInteger("Job_1", "zl", i);
                if (w == 1 && i % 400 == 0) jobFile.WriteInteger("Job_2", "zl", i);
            }
            writersLeft.fetch_sub(1);
        });
    }

    long reads = 0;
    int failures = 0;
    // The cap on failures keeps a broken store from flooding the log.
    while (writersLeft.load() > 0 && failures < 10) {
        // As the monitor's tick does: the syncer works beside the writers,
        // the appends and the rewrites.
        jobFile.RequestSync();
        for (int w = 0; w < kWriters; ++w) {
            const int count = done[w].load(std::memory_order_acquire);
            if (count == 0) continue;
            // Both the newest record and one from the middle are below count, so both must be
            // readable; with a count of 1 both are record 0.
            for (const int i : {count - 1, count / 2}) {
                const int32_t value = jobFile.ReadInteger("job_1", RecordKey(w, i), -1);
                if (value != RecordValue(w, i)) {
                    ADD_FAILURE() << "writer " << w << " record " << i << " read " << value;
                    ++failures;
                }
            }
            reads += 2;
        }
        // The file name was written before the threads started, so it must be visible at every
        // moment, even during a rewrite or a move of the section.
        if (jobFile.ReadString("Job_1", "fname", "") != "data.bin" ||
            !jobFile.SectionExists("Job_1")) {
            ADD_FAILURE() << "the job's header went missing";
            ++failures;
        }
    }
    for (std::thread& thread : threads) thread.join();

    JobFile reader(path_);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kRecordsEach; ++i) {
            ASSERT_EQ(reader.ReadInteger("Job_1", RecordKey(w, i), -1), RecordValue(w, i))
                << "writer " << w << " record " << i;
            ASSERT_EQ(jobFile.ReadInteger("Job_1", RecordKey(w, i), -1), RecordValue(w, i));
        }
    }
    const std::string text = ReadBytes(path_);
    size_t records = 0;
    // Counting raw lines finds a record written twice, which lookups by key would not reveal.
    for (size_t at = text.find("\nOfs_"); at != std::string::npos;
         at = text.find("\nOfs_", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, static_cast<size_t>(kWriters * kRecordsEach));
    // Only writer 0 changes this value, and the last multiple of 250 below 2000 is 1750.
    EXPECT_EQ(reader.ReadInteger("Job_1", "zl", -1), 1750);
    RecordProperty("reads", std::to_string(reads));
}

}  // namespace
}  // namespace tavrel::testing
