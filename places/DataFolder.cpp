/*
 * Picks the folder for the program's data: the running program's own folder when it is writable
 * and no system folder, else one below the user's data home, made when missing. MakeFolders leaves
 * its reason in errno, which becomes the exception's text or the return value of
 * MakeGivenDataFolder.
 */
#include "DataFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tavrel {

namespace {

constexpr std::string_view kAppName = "Tavrel";

// Folds repeated "/" and drops a trailing one, as Qt cleans a home path.
std::string CleanSlashes(std::string_view path) {
    std::string clean;
    for (char c : path) {
        if (c == '/' && !clean.empty() && clean.back() == '/') continue;
        clean.push_back(c);
    }
    // The size test keeps a lone "/" from becoming empty; "/srv//data/" becomes "/srv/data".
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return CleanSlashes(home);
    // No HOME (a service, a bare cron job): the account's own home.
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
        return CleanSlashes(account->pw_dir);
    return "/";
}

std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    // A path that cannot be resolved gives empty text, which equals none of the listed system
    // folders.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// mkdir -p; false with errno set when a part cannot be made.
bool MakeFolders(const std::string& path) {
    // Starting at 1 skips the root slash. "/a/b" makes "/a", then "/a/b", where npos makes substr
    // take the whole path and ends the loop.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // EEXIST also comes back for a plain file, so the stat after the loop decides whether the
        // path really is a folder.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

bool IsSystemProgramFolder(const std::string& dir) {
    static constexpr std::array<std::string_view, 6> kSystemFolders = {
        "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/games"};
    const std::string canonical = Canonical(dir);
    for (std::string_view system : kSystemFolders)
        if (dir == system || canonical == system) return true;
    return dir == TAVREL_INSTALL_BINDIR || canonical == TAVREL_INSTALL_BINDIR;
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so the text is bounded by the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    const std::string_view file(path, static_cast<size_t>(length));
    const size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return {};
    // For a program directly under the root, such as "/tavrel", the slash is at 0 and one
    // character is kept, giving "/".
    return std::string(file.substr(0, slash == 0 ? 1 : slash));
}

std::string UserDataFolder() {
    // XDG base directories: a relative value is ignored.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const std::string base =
        dataHome && dataHome[0] == '/' ? CleanSlashes(dataHome) : HomeFolder() + "/.local/share";
    return CleanSlashes(base + "/" + std::string(kAppName));
}

std::string ChooseDataFolder(const std::string& programDir) {
    // Creating files in a folder takes search permission as well as write permission, hence both
    // flags.
    if (!programDir.empty() && !IsSystemProgramFolder(programDir) &&
        ::access(programDir.c_str(), W_OK | X_OK) == 0)
        return programDir;

    const std::string userDir = UserDataFolder();
    if (!MakeFolders(userDir))
        throw std::runtime_error("no writable data folder: neither " + programDir + " nor " +
                                 userDir + " (" + std::strerror(errno) + ")");
    return userDir;
}

int MakeGivenDataFolder(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder.
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
    return MakeFolders(path) ? 0 : errno;
}

std::string ChooseDataFolder() {
    return ChooseDataFolder(ProgramFolder());
}

}  // namespace tavrel
