#include "DataFolder.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <stdexcept>

namespace tavrel {

std::string ChooseDataFolder() {
    const QByteArray programDir = QFile::encodeName(QCoreApplication::applicationDirPath());
    if (!programDir.isEmpty() && ::access(programDir.constData(), W_OK | X_OK) == 0)
        return programDir.toStdString();

    const QString userDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (userDir.isEmpty() || !QDir().mkpath(userDir))
        throw std::runtime_error("no writable data folder: neither " + programDir.toStdString() +
                                 " nor " + QFile::encodeName(userDir).toStdString());
    return QFile::encodeName(userDir).toStdString();
}

}  // namespace tavrel
