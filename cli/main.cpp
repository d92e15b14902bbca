// tavrel-copy: the jobs of the Tavrel window from a terminal, for servers
// and scripts. See --help.
#include <cstdio>
#include <exception>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
#include "ExitRelay.h"
#include "Options.h"

int main(int argc, char** argv) {
    using namespace tavrel::cli;
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    switch (parsed.What) {
        case ParsedCommandLine::Kind::Help:
        case ParsedCommandLine::Kind::Version:
            std::fputs(parsed.Text.c_str(), stdout);
            return kExitCompleted;
        case ParsedCommandLine::Kind::Error:
            PrintError(Printable(parsed.Text) + " (tavrel-copy --help shows the usage)");
            return kExitRefused;
        case ParsedCommandLine::Kind::Run:
            break;
    }
    // Before any thread: the caller gets the exit code even from a program
    // that cannot finish exiting (see ExitRelay.h).
    // A closed pipe on stdout ends no run (StartExitRelay ignores SIGPIPE).
    StartExitRelay();
    int code = kExitJobFileError;
    try {
        code = RunCommand(parsed.Settings);
    } catch (const std::exception& error) {
        PrintError(error.what());
    }
    ReportExitCode(code);
    return code;
}
