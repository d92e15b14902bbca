// tavrel-copy as a person or a script meets it: which saved job a command
// resumes, --list and --delete on a job file written by Windows, the exit
// status of every kind of end, the data folder's lock and the two signals.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "CliFixture.h"

namespace tavrel::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class CommandTest : public CliTest {
protected:
    // A job section as Go writes it, with records for the listed offsets.
    static std::string Section(const std::string& section, int64_t size, int32_t blockKb,
                               const std::string& fileName, const std::vector<std::string>& sources,
                               const std::vector<std::pair<int64_t, int64_t>>& records = {}) {
        std::string text = "[" + section + "]\nzl=" + std::to_string(size) +
                           "\nzh=0\nsrcn=" + std::to_string(sources.size()) +
                           "\ncs1=0\ncs2=" + std::to_string(blockKb) + "\nfname=" + fileName + "\n";
        for (size_t i = 0; i < sources.size(); ++i)
            text += "src_" + std::to_string(i) + "=" + sources[i] + "\n";
        for (const auto& [offset, length] : records)
            text += "Ofs_" + std::to_string(offset) + "=" + std::to_string(length) + "\n";
        return text;
    }

    // Waits (hang guard: 60 s) for the child to end; -1 when it did not.
    static int WaitAtMost(pid_t pid, int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // A run that holds the data folder for long: the second source does not
    // exist, so its worker rests a minute, and the first copies a file of
    // 256 MiB block by block.
    pid_t StartLongRun() {
        MakeSparse(dir / "data.bin", 256 << 20);
        const pid_t pid = Spawn(InData({"--events", "--block-size=1", "--pause=60000",
                                        dir / "data.bin", dir / "missing.bin"}));
        EXPECT_TRUE(WaitForOut("row 1 state Wait"));
        EXPECT_TRUE(WaitForOut("row 0 read "));
        return pid;
    }
};

TEST_F(CommandTest, UsageErrorsExitTwoWithOneLine) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--frobnicate", "x"}, {"-b", "x", "y"}}) {
        EXPECT_EQ(Run(args), 2);
        EXPECT_EQ(Out(), "");
        const std::vector<std::string> lines = Lines(Err());
        ASSERT_EQ(lines.size(), 1u) << Err();
        EXPECT_EQ(lines[0].rfind("tavrel-copy: ", 0), 0u) << Err();
        EXPECT_NE(lines[0].find("tavrel-copy --help"), std::string::npos) << Err();
    }
}

// A new process has no current job: the saved job of the first SOURCE's
// file name is the one it resumes, with that job's block size.
TEST_F(CommandTest, ASourceResumesTheSavedJobOfItsFileName) {
    const std::string bytes = PatternBytes(5 * 65536 + 1000, 51);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    // Two blocks of 64 KBytes recorded in Job_2, with their bytes in the .tmp.
    WriteFile(data / "data.bin.tmp", bytes.substr(0, 2 * 65536));
    WriteFile(data / "tavrel.ini", Section("Job_1", 10, 1024, "other.bin", {"/x/other.bin"}) +
                                       Section("Job_2", static_cast<int64_t>(bytes.size()), 64,
                                               "data.bin", {src}, {{0, 65536}, {65536, 65536}}));

    EXPECT_EQ(Run(InData({"-b", "128", src})), 2);
    EXPECT_NE(Err().find("Job_2 (data.bin) was recorded in blocks of 64 KBytes; "
                         "--block-size=128 would discard its recorded blocks"),
              std::string::npos)
        << Err();
    EXPECT_NE(Err().find("tavrel-copy --delete Job_2"), std::string::npos) << Err();

    EXPECT_EQ(Run(InData({"--events", src})), 0) << Err();
    EXPECT_TRUE(OutHas("section Job_2")) << Out();
    EXPECT_TRUE(OutHas("resumed Job_2")) << Out();
    EXPECT_EQ(Err(), "tavrel-copy: resuming saved job Job_2 (data.bin), 39% recorded, in " +
                         data.Path() + "\n");
    // Only the three blocks that were not recorded were read.
    EXPECT_TRUE(OutHas("row 0 read " + std::to_string(bytes.size() - 2 * 65536))) << Out();
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);

    // Another file name starts a new job in the first free section.
    WriteFile(dir / "new.bin", "new");
    EXPECT_EQ(Run(InData({"--events", dir / "new.bin"})), 0) << Err();
    EXPECT_TRUE(OutHas("section Job_2")) << Out();
    EXPECT_FALSE(OutHas("resumed Job_2")) << Out();
}

TEST_F(CommandTest, ResumeUsesTheStoredSourcesBlockSizeAndPause) {
    const std::string bytes = PatternBytes(3 * 4096 + 5, 52);
    WriteFile(dir / "data.bin", bytes);
    WriteFile(data / "tavrel.ini",
              Section("Job_7", static_cast<int64_t>(bytes.size()), 4, "data.bin",
                      {dir / "offline/data.bin", dir / "data.bin"}));
    EXPECT_EQ(Run(InData({"--events", "--resume", "data.bin"})), 0) << Err();
    EXPECT_TRUE(OutHas("section Job_7")) << Out();
    EXPECT_TRUE(OutHas("row 1 read " + std::to_string(bytes.size()))) << Out();
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
    EXPECT_FALSE(JobFile(data / "tavrel.ini").SectionExists("Job_7"));
}

// A hand-made section with a leading zero is a job of its own: found by its
// section name as written and by its file name, resumed into that very
// section, and deleted.
TEST_F(CommandTest, AHandMadeSectionWithLeadingZerosIsReachable) {
    const std::string bytes = PatternBytes(3 * 4096 + 5, 54);
    WriteFile(dir / "data.bin", bytes);
    const std::string job =
        Section("Job_01", static_cast<int64_t>(bytes.size()), 4, "data.bin", {dir / "data.bin"});
    for (const std::string& name : {std::string("Job_01"), std::string("data.bin")}) {
        SCOPED_TRACE(name);
        WriteFile(data / "tavrel.ini", job);
        EXPECT_EQ(Run(InData({"--events", "--resume", name})), 0) << Err();
        EXPECT_TRUE(OutHas("section Job_01")) << Out();
        EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
        EXPECT_FALSE(JobFile(data / "tavrel.ini").SectionExists("Job_01"));
        fs::remove(data / "data.bin");

        WriteFile(data / "tavrel.ini", job);
        WriteFile(data / "data.bin.tmp", "partial");
        EXPECT_EQ(Run(InData({"--delete", name})), 0) << Err();
        EXPECT_EQ(Out(), "Deleted saved job Job_01 (data.bin) and its partial file " +
                             (data / "data.bin.tmp") + "\n");
        EXPECT_FALSE(JobFile(data / "tavrel.ini").SectionExists("Job_01"));
    }
    // "Job_1" is another section, and a job of its own beside "Job_01".
    WriteFile(data / "tavrel.ini", job + Section("Job_1", 5, 4, "five.bin", {dir / "five.bin"}));
    EXPECT_EQ(Run(InData({"--delete", "Job_1"})), 0) << Err();
    EXPECT_EQ(Out(), "Deleted saved job Job_1 (five.bin)\n");
    EXPECT_TRUE(JobFile(data / "tavrel.ini").SectionExists("Job_01"));
}

// A section held twice: the lines under its later copy are never dropped
// without a word, by --list, a resume (which drops them) or --delete.
TEST_F(CommandTest, ADuplicateSectionsRecordsAreNeverDroppedWithoutAWord) {
    const std::string bytes = PatternBytes(3 * 4096, 55);
    WriteFile(dir / "data.bin", bytes);
    const std::string job =
        Section("Job_1", static_cast<int64_t>(bytes.size()), 4, "data.bin", {dir / "data.bin"}) +
        "[Job_2]\nfname=other.bin\n[Job_1]\nOfs_0=4096\nOfs_4096=4096\n";
    const std::string said = "holds the section [Job_1] more than once";
    WriteFile(data / "tavrel.ini", job);
    ASSERT_EQ(Run(InData({"--list"})), 0) << Err();
    EXPECT_NE(Out().find(said), std::string::npos) << Out();
    EXPECT_NE(Out().find("the 2 lines under its other copies"), std::string::npos) << Out();

    ASSERT_EQ(Run(InData({"--resume", "Job_1"})), 0) << Err();
    EXPECT_NE(Err().find("note: " + std::string("The job file ")), std::string::npos) << Err();
    EXPECT_NE(Err().find(said), std::string::npos) << Err();
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);

    WriteFile(data / "tavrel.ini", job);
    ASSERT_EQ(Run(InData({"--delete", "Job_1"})), 0) << Err();
    EXPECT_EQ(Out(), "Deleted saved job Job_1 (data.bin), with the 2 lines under later copies of "
                     "its section in the job file\n");
    // A new job does not take a bare header whose later copy holds a job.
    fs::remove(data / "data.bin");
    WriteFile(data / "tavrel.ini", "[Job_1]\n[Job_2]\nfname=other.bin\n[Job_1]\nfname=kept.bin\n");
    ASSERT_EQ(Run(InData({"--events", dir / "data.bin"})), 0) << Err();
    EXPECT_TRUE(OutHas("section Job_3")) << Out();
    EXPECT_EQ(ReadFile(data / "tavrel.ini").find("[Job_1]\nfname=kept.bin") != std::string::npos,
              true);
}

// A hand-made section that is not a job ("Job_1x") is no job anywhere: it
// neither shows nor resumes, nor keeps its file name from a new job.
TEST_F(CommandTest, ASectionThatIsNoJobIsNoJobAnywhere) {
    const std::string bytes = PatternBytes(3 * 4096 + 5, 56);
    WriteFile(dir / "data.bin", bytes);
    const std::string notJobs =
        Section("Job_1x", static_cast<int64_t>(bytes.size()), 4, "data.bin", {dir / "data.bin"}) +
        Section("Job_-2", 5, 4, "data.bin", {dir / "data.bin"}) +
        Section("Job_99999999999", 5, 4, "data.bin", {dir / "data.bin"});
    WriteFile(data / "tavrel.ini", notJobs);
    EXPECT_EQ(Run(InData({"--list"})), 0) << Err();
    EXPECT_EQ(Out(), "No saved jobs in " + (data / "tavrel.ini") + "\n");
    EXPECT_EQ(Run(InData({"--resume", "data.bin"})), 2);
    EXPECT_NE(Err().find("No saved job has the file name \"data.bin\""), std::string::npos)
        << Err();
    EXPECT_EQ(Run(InData({"--delete", "Job_99999999999"})), 2);
    EXPECT_NE(Err().find("is not a job's section"), std::string::npos) << Err();
    EXPECT_EQ(Run(InData({"--events", dir / "data.bin"})), 0) << Err();
    EXPECT_TRUE(OutHas("section Job_1")) << Out();
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
    // Left as they were.
    JobFile jobs(data / "tavrel.ini");
    for (const char* section : {"Job_1x", "Job_-2", "Job_99999999999"})
        EXPECT_EQ(jobs.ReadString(section, "fname", ""), "data.bin") << section;
}

// A saved job for the file name whose size is not the sources' is never
// erased on the way: the command is refused before anything is written,
// and says how to start afresh.
TEST_F(CommandTest, AResumeOfAnotherSizeIsRefused) {
    const std::string bytes = PatternBytes(3 * 4096 + 5, 55);
    WriteFile(dir / "data.bin", bytes);
    fs::create_directory(dir / "other");
    WriteFile(dir / "other/data.bin", bytes + "longer");
    const std::string saved = Section("Job_2", static_cast<int64_t>(bytes.size()), 4, "data.bin",
                                      {dir / "data.bin"}, {{0, 4096}});
    WriteFile(data / "tavrel.ini", saved);
    WriteFile(data / "data.bin.tmp", bytes.substr(0, 4096));
    const std::string refusal = "The saved job Job_2 is for a file of " +
                                std::to_string(bytes.size()) + " bytes, but the sources hold " +
                                std::to_string(bytes.size() + 6) + " bytes.";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {dir / "other/data.bin"}, {"--events", dir / "other/data.bin", dir / "data.bin"}}) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(Run(InData(args)), 2);
        EXPECT_NE(Err().find(refusal), std::string::npos) << Err();
        EXPECT_NE(Err().find("delete it first (tavrel-copy --delete Job_2)"), std::string::npos)
            << Err();
        EXPECT_EQ(Err().find("resuming"), std::string::npos) << Err();
        EXPECT_EQ(ReadFile(data / "tavrel.ini"), saved);
        EXPECT_EQ(ReadFile(data / "data.bin.tmp"), bytes.substr(0, 4096));
    }
    // Its own sources changed size: the same refusal for --resume.
    WriteFile(dir / "data.bin", bytes + "longer");
    EXPECT_EQ(Run(InData({"--resume", "Job_2"})), 2);
    EXPECT_NE(Err().find(refusal), std::string::npos) << Err();
    EXPECT_EQ(ReadFile(data / "tavrel.ini"), saved);
}

// Sizes that no job can hold the records of: counting what is recorded
// costs a pass over the records, so --list, --resume, --recheck and a run
// for the name answer at once. A size above 2^63 - 1 is no file's size and
// says so.
TEST_F(CommandTest, AbsurdSizesAnswerAtOnce) {
    WriteFile(dir / "huge.bin", "small");
    WriteFile(data / "tavrel.ini",
              "[Job_1]\nzl=0\nzh=2147483647\nsrcn=1\ncs1=0\ncs2=1\nfname=huge.bin\nsrc_0=" +
                  (dir / "huge.bin") +
                  "\nOfs_0=1024\nOfs_9223372032559807488=1024\n"
                  "[Job_2]\nzl=5\nzh=-1\nsrcn=0\ncs2=1\nfname=minus.bin\n");
    const std::string listed = "Job_1  huge.bin  9223372032559808512 bytes  0% recorded";
    const std::string impossible =
        "Job_2  minus.bin  size impossible (no file can be that large)  ? recorded";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--list"}, {"--resume", "huge.bin"}, {dir / "huge.bin"}, {"--recheck", "huge.bin"}}) {
        SCOPED_TRACE(args.back());
        // The recheck reads the recorded block that the .tmp holds.
        if (args.front() == "--recheck") WriteFile(data / "huge.bin.tmp", std::string(1024, 'x'));
        const pid_t pid = Spawn(InData(args));
        const int status = WaitAtMost(pid, 30);
        if (status < 0) {
            ::kill(pid, SIGKILL);
            Wait(pid);
        }
        ASSERT_GE(status, 0) << "still busy after 30 s";
        if (args.front() == "--list") {
            EXPECT_EQ(status, 0);
            EXPECT_NE(Out().find(listed), std::string::npos) << Out();
            EXPECT_NE(Out().find(impossible), std::string::npos) << Out();
        } else if (args.front() == "--recheck") {
            EXPECT_EQ(status, 0) << Err();
            EXPECT_NE(Out().find("Checked 1 recorded blocks of Job_1"), std::string::npos) << Out();
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_NE(Err().find("The saved job Job_1 is for a file of 9223372032559808512 bytes, "
                                 "but the sources hold 5 bytes."),
                      std::string::npos)
                << Err();
        }
    }
}

// A job file as the Windows profile functions write it: a byte-order mark,
// CRLF line ends, a comment, and sections the window would not list.
TEST_F(CommandTest, ListAndDeleteReadAJobFileWrittenByWindows) {
    const std::string windowsFile =
        "\xEF\xBB\xBF; kept by Tavrel\r\n"
        "[Job_1]\r\nzl=3000000\r\nzh=0\r\nsrcn=2\r\ncs1=2000\r\ncs2=1024\r\n"
        "fname=disk.img\r\nsrc_0=/mnt/a/disk.img\r\nsrc_1=/mnt/b/disk.img\r\n"
        "Ofs_0=1048576\r\nOfs_1048576=1048576\r\nOfs_2097152=999\r\nOfs_5=1\r\n"
        "[Job_2]\r\nzl=100\r\nzh=0\r\nsrcn=1\r\nfname=other.bin\r\nsrc_0=/x/other.bin\r\n"
        "Ofs_0=100\r\n"
        "[Job_3]\r\n"
        "[Job_4]\r\nfname=dup.bin\r\n"
        "[job_5]\r\nFNAME=dup.bin\r\nzl=7\r\n"
        "[Job_007]\r\nfname=odd.bin\r\n"
        "[Job_200]\r\nfname=late.bin\r\nzl=5\r\nzh=0\r\n";
    WriteFile(data / "tavrel.ini", windowsFile);
    const std::string ini = data / "tavrel.ini";

    EXPECT_EQ(Run({"--list", "--data", data.Path()}), 0) << Err();
    EXPECT_EQ(Out(), "Saved jobs in " + ini +
                         ":\n"
                         "Job_1  disk.img  3000000 bytes  69% recorded  blocks of 1024 KBytes\n"
                         "    /mnt/a/disk.img\n"
                         "    /mnt/b/disk.img\n"
                         "Job_2  other.bin  100 bytes  100% recorded  blocks of 4096 KBytes\n"
                         "    /x/other.bin\n"
                         "Job_4  dup.bin  size unknown  ? recorded  blocks of 4096 KBytes\n"
                         "Job_5  dup.bin  7 bytes  0% recorded  blocks of 4096 KBytes\n"
                         "Job_007  odd.bin  size unknown  ? recorded  blocks of 4096 KBytes\n"
                         "Job_200  late.bin  5 bytes  0% recorded  blocks of 4096 KBytes\n");

    struct Refusal {
        std::string Job;
        std::string Says;
    };
    const Refusal refusals[] = {
        {"dup.bin", "Several saved jobs have the file name \"dup.bin\": Job_4, Job_5; name one"},
        {"Job_9", "There is no saved job Job_9 in " + ini},
        {"Job_7", "There is no saved job Job_7 in " + ini},
        {"Job_99999999999", "\"Job_99999999999\" is not a job's section"},
        {"nothing.bin", "No saved job has the file name \"nothing.bin\" in " + ini},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.Job);
        EXPECT_EQ(Run(InData({"--delete", refusal.Job})), 2);
        EXPECT_NE(Err().find(refusal.Says), std::string::npos) << Err();
        EXPECT_EQ(Run(InData({"--resume", refusal.Job})), 2);
        EXPECT_NE(Err().find(refusal.Says), std::string::npos) << Err();
    }
    EXPECT_EQ(ReadFile(ini), windowsFile);

    // Delete takes the .tmp along, never the finished file.
    WriteFile(data / "other.bin.tmp", "partial");
    WriteFile(data / "other.bin", "finished");
    EXPECT_EQ(Run(InData({"--delete", "other.bin"})), 0) << Err();
    EXPECT_EQ(Out(), "Deleted saved job Job_2 (other.bin) and its partial file " +
                         (data / "other.bin.tmp") + "\n");
    EXPECT_FALSE(fs::exists(data / "other.bin.tmp"));
    EXPECT_EQ(ReadFile(data / "other.bin"), "finished");
    EXPECT_EQ(Run(InData({"--delete", "job_5"})), 0) << Err();
    EXPECT_EQ(Out(), "Deleted saved job Job_5 (dup.bin)\n");

    // The other sections stay as Windows wrote them.
    const std::string after = ReadFile(ini);
    EXPECT_EQ(after.rfind("\xEF\xBB\xBF; kept by Tavrel\r\n[Job_1]\r\nzl=3000000\r\n", 0), 0u)
        << after;
    EXPECT_EQ(after.find("other.bin"), std::string::npos) << after;
    JobFile jobs(ini);
    EXPECT_FALSE(jobs.SectionExists("Job_5"));
    EXPECT_TRUE(jobs.SectionExists("Job_4"));
    EXPECT_EQ(jobs.ReadString("Job_200", "fname", ""), "late.bin");
}

// Not a terminal: one plain line per tick and nothing else, then the end.
TEST_F(CommandTest, PipedOutputIsPlainLines) {
    const std::string bytes = PatternBytes(2 << 20, 53);
    WriteFile(dir / "data.bin", bytes);
    EXPECT_EQ(Run(InData({"-b", "4", "-p", "0", dir / "data.bin"})), 0) << Err();
    const std::vector<std::string> lines = Lines(Out());
    ASSERT_GE(lines.size(), 2u) << Out();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        // "<p>%  <n> Kbps  Size: <done> of 2048 kbytes  elapsed h:m:s[  left h:m:s]"
        int percent = 0, speed = 0, done = 0, h = 0, m = 0, sec = 0, end = 0;
        const char* line = lines[i].c_str();
        ASSERT_EQ(std::sscanf(line, "%d%%  %d Kbps  Size: %d of 2048 kbytes  elapsed %d:%d:%d%n",
                              &percent, &speed, &done, &h, &m, &sec, &end),
                  6)
            << line;
        EXPECT_EQ(percent, done * 100 / 2048) << line;
        const std::string rest = line + end;
        int left = 0;
        if (!rest.empty()) {
            EXPECT_TRUE(std::sscanf(rest.c_str(), "  left %d:%d:%d%n", &h, &m, &sec, &left) == 3 &&
                        static_cast<size_t>(left) == rest.size())
                << line;
        }
    }
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 5), "100% ");
    EXPECT_EQ(lines.back(), "Completed: " + (data / "data.bin"));
    EXPECT_EQ(Err(), "");
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
}

// The final name is taken before anything is copied: Go refuses (exit 2),
// says why, and writes nothing.
TEST_F(CommandTest, FinalNameInTheWayIsRefusedAtGo) {
    WriteFile(dir / "data.bin", PatternBytes(70000, 54));
    WriteFile(data / "data.bin", "someone else's");
    EXPECT_EQ(Run(InData({"--events", "-p", "0", "./data.bin"})), 2);
    EXPECT_TRUE(OutHas("refused The file \"" + (data / "data.bin") +
                       "\" is already in the data folder. Move or rename it, then press Go again."))
        << Out();
    EXPECT_NE(Err().find("is already in the data folder"), std::string::npos) << Err();
    EXPECT_EQ(ReadFile(data / "data.bin"), "someone else's");
    EXPECT_FALSE(JobFile(data / "tavrel.ini").SectionExists("Job_1"));
}

// Exit 3 when the job file cannot be written: at Go, for a record during the
// run (the run stops), and for the erase at the end (the file is complete,
// but a failed erase never exits 0).
TEST_F(CommandTest, JobFileErrorsExitThree) {
    const std::string bytes = PatternBytes(50 * 1024, 55);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    // A job file bigger than the file size limit: it can be read and left
    // alone, but any write to it fails as on a full disk.
    const std::string filler = "; " + std::string(300 * 1024, 'x') + "\n";
    const std::string header =
        Section("Job_1", static_cast<int64_t>(bytes.size()), 1, "data.bin", {src});
    std::vector<std::pair<int64_t, int64_t>> all;
    for (int64_t offset = 0; offset < 50 * 1024; offset += 1024) all.push_back({offset, 1024});
    struct Case {
        std::string Name;
        std::function<void()> Prepare;
        std::vector<std::string> Lines;
        bool Complete;
    };
    const Case cases[] = {
        {"header",
         [&] { fs::create_directory(data / "tavrel.ini"); },
         {"error Unable to write to " + (data / "tavrel.ini")},
         false},
        {"record",
         [&] { WriteFile(data / "tavrel.ini", filler + header); },
         {"error Unable to write to " + (data / "tavrel.ini"), "end incomplete"},
         false},
        {"erase",
         [&] {
             WriteFile(data / "tavrel.ini",
                       filler + Section("Job_1", static_cast<int64_t>(bytes.size()), 1, "data.bin",
                                        {src}, all));
             WriteFile(data / "data.bin.tmp", bytes);
         },
         {"error Unable to write to " + (data / "tavrel.ini"), "end complete"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(data.Path());
        fs::create_directory(data.Path());
        c.Prepare();
        Launch limited;
        limited.FileSizeLimit = 200 * 1024;
        EXPECT_EQ(Run(InData({"--events", "-b", "1", "-p", "0", src}), limited), 3) << Out();
        for (const std::string& line : c.Lines) EXPECT_TRUE(OutHas(line)) << line << "\n" << Out();
        EXPECT_NE(Err().find("Unable to write to " + (data / "tavrel.ini")), std::string::npos)
            << Err();
        EXPECT_EQ(fs::exists(data / "data.bin"), c.Complete);
        if (c.Complete) {
            EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
        }
        if (c.Name == "record") {
            ExpectRecordsBacked(bytes, 1024);
        }
    }
}

// --data names a folder that is made when missing, with its parents; a
// path that is something else is refused and left alone.
TEST_F(CommandTest, DataFolderIsMadeWhenMissingAndNeverReplaced) {
    const std::string bytes = PatternBytes(3000, 7);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const std::string made = data / "new/sub folder";
    EXPECT_EQ(Run({"-q", "--data", made, src}), 0) << Err();
    EXPECT_TRUE(ReadFile(made + "/data.bin") == bytes);

    WriteFile(data / "plain.txt", "a file");
    for (const std::string& refused : {data / "plain.txt", data / "plain.txt/below"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(Run({"-q", "--data", refused, src}), 2);
        EXPECT_NE(Err().find(refused == data / "plain.txt" ? "is not a folder" : "Not a directory"),
                  std::string::npos)
            << Err();
    }
    EXPECT_EQ(ReadFile(data / "plain.txt"), "a file");
}

// A SOURCE may be a file:// URI, as a file manager copies it: decoded to
// the path it names. A share's address that no mount serves is refused
// before anything is written.
TEST_F(CommandTest, SourcesAsFileUrisAndUnmountedShareAddresses) {
    const std::string bytes = PatternBytes(3000, 9);
    const std::string name = "\xC3\xA9t\xC3\xA9 50%.bin";  // "été 50%.bin"
    WriteFile(dir / name, bytes);
    const std::string uri = "file://" + (dir / "") + "%C3%A9t%C3%A9%2050%25.bin";
    EXPECT_EQ(Run(InData({"-q", uri})), 0) << Err();
    EXPECT_TRUE(ReadFile(data / name) == bytes);

    for (const std::string& address : {std::string("smb://nas.invalid/share/disk.img"),
                                       std::string("sftp://nas.invalid/disk.img")}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(Run(InData({"-q", address})), 2);
        // With no desktop VFS here, it cannot be mounted on demand either.
        EXPECT_NE(Err().find("No mounted share serves " + address), std::string::npos)
            << Err();
        EXPECT_FALSE(fs::exists(data / "disk.img.tmp"));
    }
}

// While a run holds the data folder, neither a second run nor a delete may
// start, and the refusal names the holder; a listing reads along.
TEST_F(CommandTest, ARunHoldsTheDataFolder) {
    const pid_t holder = StartLongRun();
    const std::string heldBy = "Tavrel is already running with the data folder " + data.Path() +
                               " (tavrel-copy, process " + std::to_string(holder) + ")";
    WriteFile(dir / "other.bin", "x");
    // Another process, other output files: the holder keeps writing to its own.
    Launch second;
    second.Name = "second-";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--events", dir / "other.bin"}, {"--delete", "Job_1"}, {"--resume", "Job_1"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_EQ(Run(InData(args), second), 2);
        const std::string said = ReadFile(dir / "second-err.txt");
        EXPECT_NE(said.find(heldBy), std::string::npos) << said;
    }
    EXPECT_EQ(Run(InData({"--list"}), second), 0);
    EXPECT_NE(ReadFile(dir / "second-out.txt").find("Job_1  data.bin  268435456 bytes"),
              std::string::npos)
        << ReadFile(dir / "second-out.txt");
    EXPECT_FALSE(fs::exists(data / "other.bin.tmp"));
    EXPECT_TRUE(JobFile(data / "tavrel.ini").SectionExists("Job_1"));
    ::kill(holder, SIGKILL);
    Wait(holder);
}

// The lock file deleted (or replaced) under a running program frees
// nothing: a second program must not take a new lock beside it.
TEST_F(CommandTest, DeletingTheLockFileDoesNotFreeTheFolder) {
    const pid_t holder = StartLongRun();
    WriteFile(dir / "other.bin", "x");
    Launch second;
    second.Name = "second-";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The first round finds no lock file; the second one finds the file
        // that the first turned-away program left, or a stranger's.
        if (round == 0) fs::remove(data / "tavrel.lock");
        if (round == 1) WriteFile(data / "tavrel.lock", "");
        // A second program that took the folder would copy for minutes.
        const pid_t pid = Spawn(InData({"--events", dir / "data.bin"}), second);
        const int status = WaitAtMost(pid, 20);
        if (status < 0) {
            ::kill(pid, SIGKILL);
            Wait(pid);
        }
        EXPECT_EQ(status, 2);
        const std::string said = ReadFile(dir / "second-err.txt");
        EXPECT_NE(said.find("Tavrel is already running with the data folder " + data.Path()),
                  std::string::npos)
            << said;
        EXPECT_EQ(Run(InData({"--delete", "Job_1"}), second), 2);
    }
    EXPECT_TRUE(JobFile(data / "tavrel.ini").SectionExists("Job_1"));
    ::kill(holder, SIGKILL);
    Wait(holder);
}

// The first signal cancels as Cancel does: the run waits for the worker that
// rests a minute. The second quits at once, as "Quit anyway" does, and the
// job stays saved with what it recorded.
TEST_F(CommandTest, SecondSignalQuitsAtOnce) {
    const pid_t pid = StartLongRun();
    ::kill(pid, SIGINT);
    ASSERT_TRUE(WaitForOut("stopping cancel\n"));
    ASSERT_TRUE(WaitForOut("row 0 state Done\n"));
    // Still waiting for the rest to end (a minute): a cancel does not cut it.
    EXPECT_EQ(WaitAtMost(pid, 1), -1);
    ::kill(pid, SIGINT);
    // Well within the minute of the rest; a hang guard, not a measurement.
    const int status = WaitAtMost(pid, 30);
    if (status == -1) ::kill(pid, SIGKILL);
    EXPECT_EQ(status, 1) << Out();
    EXPECT_TRUE(OutHas("stopping quit")) << Out();
    EXPECT_TRUE(OutHas("end incomplete")) << Out();
    EXPECT_NE(Err().find("tavrel-copy: Quit with "), std::string::npos) << Err();
    EXPECT_NE(Err().find("run the command again to resume Job_1"), std::string::npos) << Err();
    EXPECT_TRUE(JobFile(data / "tavrel.ini").SectionExists("Job_1"));
}

}  // namespace
}  // namespace tavrel::test
