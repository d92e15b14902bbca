// The command line, as a table of good and bad lines: GNU conventions
// (--opt=value, --opt value, -b64, options after operands, "--"), and one
// clear line for each mistake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace tavrel::cli {
namespace {

// Feeds argument lists to ParseCommandLine and checks what comes back: the kind of result, the
// settings for a line that can run, or the text for help, version and mistakes. The two tables
// hold one command line per row, and their loops pass each row through Parse, with Joined
// labelling failures. Parse puts the program name in front, as main would receive it, so a row
// lists just what the user types: {"a"} arrives as two arguments. The name must go in before the
// pointers are collected, since inserting can move the strings they point into.
ParsedCommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tavrel-copy");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The brackets keep empty arguments and word boundaries visible: {"--data", "", "a"} reads
// "[--data] [] [a] ".
std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "[" + arg + "] ";
    return text;
}

TEST(OptionsTest, GoodCommandLines) {
    // Rows fill these fields by position, so reordering them changes what every row means.
    struct Case {
        std::vector<std::string> Args;
        Action What;
        std::vector<std::string> Sources;
        std::string Job;
        // Empty means the option was not given, which differs from zero: "--pause 0" must yield 0,
        // while a line without it must leave PauseMs empty.
        std::optional<int32_t> BlockKb;
        std::optional<int32_t> PauseMs;
        std::string DataDir;
        OutputMode Output;
    };
    using enum Action;
    using enum OutputMode;
    const Case cases[] = {
        {{"a"}, Copy, {"a"}, "", {}, {}, "", Auto},
        {{"/x/a", "/y/a", "/z/a"}, Copy, {"/x/a", "/y/a", "/z/a"}, "", {}, {}, "", Auto},
        {{"--block-size=64", "a"}, Copy, {"a"}, "", 64, {}, "", Auto},
        {{"--block-size", "64", "a"}, Copy, {"a"}, "", 64, {}, "", Auto},
        {{"-b", "64", "a"}, Copy, {"a"}, "", 64, {}, "", Auto},
        {{"-b64", "a"}, Copy, {"a"}, "", 64, {}, "", Auto},
        {{"-b", "1", "a", "-b", "2"}, Copy, {"a"}, "", 2, {}, "", Auto},  // the last one wins
        {{"a", "--pause", "0", "b"}, Copy, {"a", "b"}, "", {}, 0, "", Auto},
        {{"-p", "-1", "a"}, Copy, {"a"}, "", {}, -1, "", Auto},  // Go refuses it, not the parser
        {{"--", "-a", "--list"}, Copy, {"-a", "--list"}, "", {}, {}, "", Auto},
        {{"--data=/d", "-e", "a"}, Copy, {"a"}, "", {}, {}, "/d", Events},
        {{"-d", "/d", "--quiet", "a"}, Copy, {"a"}, "", {}, {}, "/d", Quiet},
        {{"--list"}, List, {}, "", {}, {}, "", Auto},
        {{"-l", "--data", "/d"}, List, {}, "", {}, {}, "/d", Auto},
        {{"--resume", "Job_3"}, Resume, {}, "Job_3", {}, {}, "", Auto},
        {{"-r", "disk.img", "-p", "100", "-e"}, Resume, {}, "disk.img", {}, 100, "", Events},
        {{"--resume=disk.img", "-b", "4096"}, Resume, {}, "disk.img", 4096, {}, "", Auto},
        {{"--delete=disk.img"}, Delete, {}, "disk.img", {}, {}, "", Auto},
        {{"--delete", "Job_12", "-d", "/d"}, Delete, {}, "Job_12", {}, {}, "/d", Auto},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.Args));
        const ParsedCommandLine parsed = Parse(c.Args);
        // Settings are compared only for a line that parsed as Run; a failure here ends the whole
        // test, so later rows go unchecked.
        ASSERT_EQ(parsed.What, ParsedCommandLine::Kind::Run) << parsed.Text;
        const Options& o = parsed.Settings;
        EXPECT_EQ(o.What, c.What);
        EXPECT_EQ(o.Sources, c.Sources);
        EXPECT_EQ(o.Job, c.Job);
        EXPECT_EQ(o.BlockKb, c.BlockKb);
        EXPECT_EQ(o.PauseMs, c.PauseMs);
        EXPECT_EQ(o.DataDir, c.DataDir);
        EXPECT_EQ(o.Output, c.Output);
    }
}

TEST(OptionsTest, HelpAndVersion) {
    for (const char* flag : {"--help", "-h"}) {
        // The unknown option after the help flag must not turn the result into an error, though
        // "--frobnicate" without help is one in BadCommandLines.
        const ParsedCommandLine help = Parse({flag, "--frobnicate"});
        EXPECT_EQ(help.What, ParsedCommandLine::Kind::Help);
        // Searching backwards from position 0 can match only at the very start, so this checks a
        // prefix.
        EXPECT_EQ(help.Text.rfind("Usage: tavrel-copy [OPTION]... SOURCE...\n", 0), 0u)
            << help.Text;
        EXPECT_NE(help.Text.find("  -b, --block-size=KB "), std::string::npos) << help.Text;
        EXPECT_NE(help.Text.find("\nExit status:\n"), std::string::npos) << help.Text;
    }
    const ParsedCommandLine version = Parse({"--version"});
    EXPECT_EQ(version.What, ParsedCommandLine::Kind::Version);
    EXPECT_EQ(version.Text, std::string("tavrel-copy (Tavrel) ") + TAVREL_VERSION + "\n");
}

// Each mistake gets one line that names it.
TEST(OptionsTest, BadCommandLines) {
    struct Case {
        std::vector<std::string> Args;
        // A fragment that the message must contain, not the whole message.
        std::string Says;
    };
    // A number too large for the option gets the same message as text: 99999999999 is beyond the
    // int32_t limit of 2147483647. Rows with "-b" expect the long name, "--block-size", in the
    // message.
    const Case cases[] = {
        {{}, "no SOURCE given"},
        {{"-q"}, "no SOURCE given"},
        {{"--frobnicate", "a"}, "--frobnicate"},
        {{"-x", "a"}, "-x"},
        {{"-b", "abc", "a"}, "--block-size: 'abc' is not a whole number"},
        {{"--block-size=64k", "a"}, "'64k' is not a whole number"},
        {{"-b", "99999999999", "a"}, "'99999999999' is not a whole number"},
        {{"a", "--pause="}, "--pause needs a value"},
        {{"a", "-b"}, "--block-size needs a value"},
        {{"--data"}, "--data needs a value"},
        {{"--list", "a"}, "--list excludes SOURCE"},
        {{"--list", "--resume", "x"}, "--list excludes --resume"},
        {{"--delete", "x", "--resume", "y"}, "--resume excludes --delete"},
        {{"--resume", "x", "a"}, "--resume excludes SOURCE"},
        {{"--delete", "x", "-b", "64"}, "--delete excludes --block-size"},
        {{"--list", "--events"}, "--list excludes --events"},
        {{"--events", "--quiet", "a"}, "--events excludes --quiet"},
        {{"--resume="}, "--resume needs a value"},
        {{"--delete", ""}, "an empty JOB names no saved job"},
        // Empty, it would quietly be the program's own folder.
        {{"--data", "", "a"}, "--data: an empty DIR names no data folder"},
        {{"--list", "-d", ""}, "--data: an empty DIR names no data folder"},
        {{"--delete", "x", "--take-new-checksum"}, "--delete excludes --take-new-checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.Args));
        const ParsedCommandLine parsed = Parse(c.Args);
        // Unlike the ASSERT in GoodCommandLines, a failure here lets the remaining rows run.
        EXPECT_EQ(parsed.What, ParsedCommandLine::Kind::Error);
        EXPECT_NE(parsed.Text.find(c.Says), std::string::npos) << parsed.Text;
        // Not even a trailing newline is allowed in the error text, whereas the version text must
        // end with one.
        EXPECT_EQ(parsed.Text.find('\n'), std::string::npos) << parsed.Text;
    }
}

}  // namespace
}  // namespace tavrel::cli
