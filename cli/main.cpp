// tavrel-copy: the jobs of the Tavrel window from a terminal, for servers
// and scripts. See --help.
#include <csignal>
#include <cstdio>
#include <exception>

#include "Commands.h"
#include "Console.h"
#include "ExitCodes.h"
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
    // A closed pipe on stdout ends no run: the job goes on, unwatched.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return RunCommand(parsed.Settings);
    } catch (const std::exception& error) {
        PrintError(error.what());
        return kExitJobFileError;
    }
}
