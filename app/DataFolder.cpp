/*
 * Settles on one directory for the program's files: ChooseDataFolder() turns the program's path
 * into native file-name bytes and passes it to the overload, which tries that folder first and
 * falls back to Qt's per-user location.
 */
#include "DataFolder.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <array>
#include <stdexcept>
#include <string_view>

namespace tavrel {

bool IsSystemProgramFolder(const std::string& dir) {
    static constexpr std::array<std::string_view, 6> kSystemFolders = {
        "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/games"};
    // Resolving links catches a linked path to a listed folder, while the path as given is
    // compared too, since canonicalPath() is empty for a folder that doesn't exist.
    const std::string canonical =
        QFile::encodeName(QDir(QFile::decodeName(dir.c_str())).canonicalPath()).toStdString();
    for (std::string_view system : kSystemFolders)
        if (dir == system || canonical == system) return true;
    return dir == TAVREL_INSTALL_BINDIR || canonical == TAVREL_INSTALL_BINDIR;
}

std::string ChooseDataFolder(const std::string& programDir) {
    // Creating files in a directory needs search permission (X_OK) as well as write.
    if (!programDir.empty() && !IsSystemProgramFolder(programDir) &&
        ::access(programDir.c_str(), W_OK | X_OK) == 0)
        return programDir;

    const QString userDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // mkpath also succeeds when the folder already exists.
    if (userDir.isEmpty() || !QDir().mkpath(userDir))
        throw std::runtime_error("no writable data folder: neither " + programDir + " nor " +
                                 QFile::encodeName(userDir).toStdString());
    return QFile::encodeName(userDir).toStdString();
}

std::string ChooseDataFolder() {
    return ChooseDataFolder(
        QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());
}

}  // namespace tavrel
