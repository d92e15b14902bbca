/*
 * Turns argv into a ParsedCommandLine that asks for a run, the help text, the version text or an
 * error message; it prints nothing and does not exit. A CLI11 app is told the options and which of
 * them bar each other, then parses straight into Settings and a few locals. Checks that the app is
 * not asked to make follow the parse: an action or a SOURCE is there, names are not empty, a typed
 * checksum is well formed. The result starts out as an error and becomes a run only at the very
 * end. Saved jobs, data folders and sum files are only named here, not looked up.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <tuple>

#include "HelpFormatter.h"

namespace tavrel::cli {

namespace {

// HelpFormatter puts this right after the usage lines. The line breaks are set by hand, so keep
// new text to about the same width.
constexpr const char* kDescription =
    "Builds one large file from several copies of it (the SOURCEs) that are slow or\n"
    "break off, block by block, and records every finished block, so that a job that\n"
    "stops resumes where it stopped. These are the jobs of the Tavrel window: a job\n"
    "started in one is loaded and finished in the other.\n"
    "\n"
    "The first SOURCE's file name names the assembled file, which lands in the data\n"
    "folder. When a saved job has that file name, it is resumed; otherwise a new job\n"
    "starts.";

// Printed after the option list. It restates rules kept elsewhere, so change them together: the
// exit statuses are those of ExitCode, and the options that a saved job or --recheck takes depend
// on the excludes() calls below.
constexpr const char* kFooter =
    "JOB is a saved job's section, such as Job_3, or its file name. A saved job\n"
    "keeps its block size and --compare; its pause changes with --pause.\n"
    "\n"
    "Comparing sources:\n"
    "  With --compare, each block is read from two different sources and recorded\n"
    "  only when both hold the same bytes; when they differ, a third source decides.\n"
    "  A block on which no two sources agree is not recorded, and the last line\n"
    "  names the sources that disagree and where; a source that lost a vote ends\n"
    "  in the state Outvoted. It reads about twice the bytes of a plain run.\n"
    "  --recheck JOB reads a saved job's recorded blocks again from its sources\n"
    "  and drops the records of the blocks whose bytes no majority backs, so that\n"
    "  the next run copies them again.\n"
    "\n"
    "Progress:\n"
    "  On a terminal, a status block shows the speed, the size done, the elapsed\n"
    "  time, the time left, the percentage, and each source's bytes read and state\n"
    "  (Open, Copy, Wait, Done). Otherwise, one plain line every half second. The\n"
    "  last line says what happened. Ctrl-C (SIGINT) cancels: each source finishes\n"
    "  the block in hand, and the job stays saved. A second Ctrl-C, SIGTERM or\n"
    "  SIGHUP quits at once; every finished block is recorded. Any other signal\n"
    "  that ends a program lets go of the data folder first, then ends it.\n"
    "\n"
    "Data folder:\n"
    "  The program's own folder when it is writable and not a system folder for\n"
    "  programs, else $XDG_DATA_HOME/Tavrel (~/.local/share/Tavrel): the window's\n"
    "  rule, so both see the same jobs. It holds the job file tavrel.ini, NAME.tmp\n"
    "  while a job runs, and the finished file NAME. Only one program at a time runs\n"
    "  or changes jobs there; --list only reads, and works beside it. A folder\n"
    "  given with --data is made, with its parents, when it does not exist yet.\n"
    "\n"
    "Sources:\n"
    "  A SOURCE is a path, a file:// URI (as a file manager copies it), or the\n"
    "  address of a share (smb://, sftp://, ftp://, dav://...): it is read through\n"
    "  the path under which the desktop's FUSE bridge (gvfsd-fuse) serves its\n"
    "  mount, and a share that is not mounted yet is mounted first (a login is\n"
    "  asked on the terminal). A share that cannot be reached now (its server\n"
    "  hung, frozen or absent) is a source that is down: its worker keeps trying\n"
    "  to mount and open it while the other sources copy.\n"
    "\n"
    "Folders:\n"
    "  SOURCEs that are folders (the same folder on each share) copy every file\n"
    "  under it, one after another, each from every SOURCE that holds it, into a\n"
    "  folder of the same name in the data folder. A SHA256SUMS at any level checks\n"
    "  the files it names. A file that is in the way is never replaced; the files\n"
    "  done are skipped by the next run, which goes on inside the file that was\n"
    "  under way. With --events, one file-end line per file; otherwise the files\n"
    "  not copied are listed on stderr. Files and folders together are refused.\n"
    "\n"
    "Exit status:\n"
    "  0  completed, every file of a folder (--list, --delete: done)\n"
    "  1  ended incomplete: cancelled, quit, or the final name is taken\n"
    "  2  refused at start, a bad command line included; the reason is on stderr\n"
    "  3  the job file or the target could not be written\n"
    "  4  every block is in, but the file does not match its checksum: it keeps its\n"
    "     .tmp name and the job stays saved\n"
    "\n"
    "Checksums:\n"
    "  With --sha256, --sha512 or --checksum-file, or when a sum file beside a\n"
    "  SOURCE (SHA256SUMS, SHA512SUMS, NAME.sha256, NAME.sha512) lists the file,\n"
    "  the file is hashed as it is built and takes its name only when it matches;\n"
    "  the last line says what it was verified against. The job keeps the\n"
    "  checksum: --resume and the window check it too. Sum files that disagree are\n"
    "  refused at start. When the sum file that a saved job's checksum came from\n"
    "  gives another one later (it was corrected), the job is refused until\n"
    "  --take-new-checksum takes the new one or --sha256/--sha512 gives one. A\n"
    "  saved job's sources must also hold the bytes it has already copied.\n"
    "\n"
    "Examples:\n"
    "  tavrel-copy /mnt/a/disk.img /mnt/b/disk.img /mnt/c/disk.img\n"
    "                        build disk.img from three shares, or go on with it\n"
    "  tavrel-copy /mnt/a/vm /mnt/b/vm\n"
    "                        copy the folder vm from two shares, or go on with it\n"
    "  tavrel-copy --list    show the saved jobs and how far each one got\n"
    "  tavrel-copy --resume disk.img\n"
    "                        go on with the saved job for disk.img, with its sources";

// A whole decimal number that fits in 32 bits; CLI11's own message for a bad
// one names no reason.
CLI::Validator WholeNumber() {
    // CLI11 takes an empty string from a validator as "valid" and any other string as the error
    // message. The check runs on the raw text, before CLI11 converts it to the bound int32_t.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE
            // would make a good number fail.
            errno = 0;
            char* end = nullptr;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            // The empty text needs its own test: strtoll then leaves end at the terminating zero,
            // which looks like a full parse. "64k" stops at the k and is refused; 3000000000
            // parses as a long long but is above INT32_MAX (2147483647) and is refused too. A sign
            // is accepted, so -5 passes this check.
            if (text.empty() || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
                value > INT32_MAX)
                return "'" + text + "' is not a whole number";
            return {};
        },
        "", "whole number");
}

}  // namespace

// The steps depend on their order: options are declared, then their exclusions, then the parse
// fills the bound variables, and only then can count() and the values be read.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
    // What is Error from the start, so a return that sets only Text reports an error.
    ParsedCommandLine parsed;
    Options& options = parsed.Settings;
    // The numbers land in plain locals first and move to the optional fields only when their
    // option was given. That keeps "not given" apart from a typed value, even one equal to the
    // default.
    int32_t blockKb = 0;
    int32_t pauseMs = 0;
    bool list = false;
    bool events = false;
    bool quiet = false;

    // The fixed name is the one that the usage lines show through get_name(), whatever path the
    // program was started by.
    CLI::App app(kDescription, "tavrel-copy");
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(kFooter);
    // These defaults are copied into options as they are added, so this has to come before the
    // add_option calls. A repeated option then takes its last value instead of being an error: "-b
    // 64 -b 128" gives 128.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("-V,--version", std::string("tavrel-copy (Tavrel) ") + TAVREL_VERSION,
                         "show the version and exit");

    auto* listOption = app.add_flag("-l,--list", list, "print the saved jobs");
    // --resume, --delete and --recheck all write to options.Job. That works only because they
    // exclude each other below; otherwise one would overwrite the other's job.
    auto* resumeOption =
        app.add_option("-r,--resume", options.Job, "resume a saved job with its stored sources")
            ->option_text("JOB");
    auto* deleteOption = app.add_option("--delete", options.Job, "delete a saved job and its .tmp")
                             ->option_text("JOB");
    auto* recheckOption = app.add_option("--recheck", options.Job,
                                         "check a saved job's recorded blocks against its sources")
                              ->option_text("JOB");
    auto* compareOption =
        app.add_flag("-c,--compare", options.Compare,
                     "record a block only when two sources hold the same bytes for it");
    auto* blockOption =
        app.add_option("-b,--block-size", blockKb, "read block size in KBytes (default 1024)")
            ->option_text("KB")
            ->check(WholeNumber());
    auto* pauseOption =
        app.add_option("-p,--pause", pauseMs, "pause after a read error in msec (default 5000)")
            ->option_text("MS")
            ->check(WholeNumber());
    auto* dataOption =
        app.add_option("-d,--data", options.DataDir, "the data folder (default: see below)")
            ->option_text("DIR");
    auto* eventsOption =
        app.add_flag("-e,--events", events, "print machine-readable lines, for scripts");
    auto* quietOption = app.add_flag("-q,--quiet", quiet, "print no progress");
    std::string sha256;
    std::string sha512;
    auto* sha256Option =
        app.add_option("--sha256", sha256, "check the file against this SHA-256 checksum")
            ->option_text("HEX");
    auto* sha512Option =
        app.add_option("--sha512", sha512, "check the file against this SHA-512 checksum")
            ->option_text("HEX");
    auto* sumFileOption = app.add_option("--checksum-file", options.ChecksumFile,
                                         "check against the file's line in a sum FILE")
                              ->option_text("FILE");
    auto* takeNewOption = app.add_flag(
        "--take-new-checksum", options.TakeNewChecksum,
        "when the sum file that a saved job's checksum came from now gives another, take it");
    auto* sourcesOption =
        app.add_option("SOURCE", options.Sources, "a copy of the file: a path or an address");

    // excludes() works in both directions, so each pair is named once. These three lines cover the
    // six pairs of the four actions, and the choice of the action after the parse relies on that.
    listOption->excludes(resumeOption)->excludes(deleteOption)->excludes(recheckOption);
    resumeOption->excludes(deleteOption)->excludes(recheckOption);
    deleteOption->excludes(recheckOption);
    // Listing and deleting copy nothing, so the settings of a run are refused with them rather
    // than ignored. --data is left out on purpose of the exclusions: both still need to know which
    // folder is meant.
    for (CLI::Option* action : {listOption, deleteOption}) {
        action->excludes(blockOption)->excludes(pauseOption)->excludes(eventsOption);
        action->excludes(quietOption)->excludes(sha256Option)->excludes(sha512Option);
        action->excludes(sumFileOption)->excludes(takeNewOption);
    }
    // A recheck still accepts --events, --quiet and --data, which is why it is not in the loop
    // above.
    recheckOption->excludes(takeNewOption);
    // At most one of the three ways to give a checksum is left, so no order of precedence between
    // them is needed later.
    sha256Option->excludes(sha512Option)->excludes(sumFileOption);
    sha512Option->excludes(sumFileOption);
    for (CLI::Option* action : {listOption, deleteOption, recheckOption})
        action->excludes(compareOption);
    recheckOption->excludes(blockOption)->excludes(pauseOption);
    recheckOption->excludes(sha256Option)->excludes(sha512Option)->excludes(sumFileOption);
    // A SOURCE therefore always means Copy. --resume is in this list but not in the ones above: it
    // can still be combined with a pause or a checksum.
    for (CLI::Option* action : {listOption, resumeOption, deleteOption, recheckOption})
        action->excludes(sourcesOption);
    eventsOption->excludes(quietOption);

    // CLI11 reports help and version by throwing too, and both exceptions derive from ParseError.
    // Their handlers, and the one for ArgumentMismatch, must stand before the general one, or
    // --help would come out as an error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        parsed.What = ParsedCommandLine::Kind::Help;
        parsed.Text = app.help();
        return parsed;
    } catch (const CLI::CallForVersion& version) {
        parsed.What = ParsedCommandLine::Kind::Version;
        // The exception's message is the version string given to set_version_flag.
        parsed.Text = std::string(version.what()) + "\n";
        return parsed;
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 says "--pause: 1 required MS missing".
        const std::string message = error.what();
        // Only the option's name is kept: "--pause: 1 required MS missing" has its colon at index
        // 7, so the result is "--pause needs a value". A message without a colon is passed on
        // whole.
        const size_t colon = message.find(": ");
        parsed.Text =
            colon == std::string::npos ? message : message.substr(0, colon) + " needs a value";
        return parsed;
    } catch (const CLI::ParseError& error) {
        parsed.Text = error.what();
        return parsed;
    }

    // No more than one of these conditions can hold, so their order does not matter. When none
    // does, What keeps its default, Copy, and that is the one action that needs a SOURCE.
    if (list)
        options.What = Action::List;
    else if (resumeOption->count() > 0)
        options.What = Action::Resume;
    else if (deleteOption->count() > 0)
        options.What = Action::Delete;
    else if (recheckOption->count() > 0)
        options.What = Action::Recheck;
    else if (options.Sources.empty()) {
        parsed.Text = "no SOURCE given; a job needs at least one copy of the file";
        return parsed;
    }
    // count() tells that the option was given, not that its value has any text, so an empty JOB
    // has to be caught here.
    if ((options.What == Action::Resume || options.What == Action::Delete ||
         options.What == Action::Recheck) &&
        options.Job.empty()) {
        parsed.Text = "an empty JOB names no saved job";
        return parsed;
    }
    // The tuples hold pointers to the two locals, which the parse has filled by now. The two
    // options exclude each other, so at most one pass gets beyond the count() test and sets
    // Digest.
    for (auto [option, text, kind] : {std::tuple{sha256Option, &sha256, DigestKind::Sha256},
                                      std::tuple{sha512Option, &sha512, DigestKind::Sha512}}) {
        if (option->count() == 0) continue;
        const DigestEntry entry = ParseDigestEntry(*text, kind);
        if (!entry.Digest) {
            // The option's name goes in front, so that the user sees which argument the problem is
            // about, as in "--sha256: ...".
            parsed.Text = option->get_name() + ": " + entry.Problem;
            return parsed;
        }
        options.Digest = entry.Digest;
    }
    // An empty DIR would silently be the program's folder.
    if (dataOption->count() > 0 && options.DataDir.empty()) {
        parsed.Text = "--data: an empty DIR names no data folder";
        return parsed;
    }
    // ChecksumFile uses the empty string for "not given", so an empty value would drop the check
    // that the user asked for without a word.
    if (sumFileOption->count() > 0 && options.ChecksumFile.empty()) {
        parsed.Text = "--checksum-file: an empty FILE names no sum file";
        return parsed;
    }
    // Without the option the field stays empty, and the default named in the help text is left to
    // the code that uses the settings.
    if (blockOption->count() > 0) options.BlockKb = blockKb;
    if (pauseOption->count() > 0) options.PauseMs = pauseMs;
    // --events and --quiet exclude each other, so neither line can undo the other; with neither,
    // Output stays Auto.
    if (events) options.Output = OutputMode::Events;
    if (quiet) options.Output = OutputMode::Quiet;
    parsed.What = ParsedCommandLine::Kind::Run;
    return parsed;
}

}  // namespace tavrel::cli
