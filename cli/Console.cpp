/*
 * Builds each line whole before taking the one mutex that both streams share, so lines from
 * several threads do not mix.
 */
#include "Console.h"

#include <cstdio>
#include <mutex>

namespace tavrel::cli {

namespace {

std::mutex consoleLock;  // one line at a time on either stream

}  // namespace

void WriteOut(std::string_view text) {
    std::lock_guard lock(consoleLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PrintLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    WriteOut(text);
}

void PrintError(std::string_view line) {
    std::string text = "tavrel-copy: ";
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(consoleLock);
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string Printable(std::string_view text) {
    std::string shown(text);
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative where char
    // is signed and turning into "?".
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

}  // namespace tavrel::cli
