// Where tavrel.ini, the .tmp and the finished file live.
#pragma once

#include <string>

namespace tavrel {

// The program file's folder when it is writable and not a system folder for
// programs (a portable install), else the user's application data folder,
// created on demand. Throws std::runtime_error when neither can be used.
std::string ChooseDataFolder();
std::string ChooseDataFolder(const std::string& programDir);

// /usr/bin and the like: root may write there, but data does not belong there.
bool IsSystemProgramFolder(const std::string& dir);

}  // namespace tavrel
