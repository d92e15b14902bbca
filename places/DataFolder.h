// Where tavrel.ini, the .tmp and the finished file live. The window and
// tavrel-copy choose by this one rule, so both see the same jobs.
#pragma once

#include <string>

namespace tavrel {

// The program file's folder when it is writable and not a system folder for
// programs (a portable install), else the user's application data folder,
// created on demand. Throws std::runtime_error when neither can be used.
std::string ChooseDataFolder();
std::string ChooseDataFolder(const std::string& programDir);

// A data folder given by name (tavrel-copy --data): made with its parents
// when it does not exist yet. 0 when it is a folder now, else the errno of
// why not: EEXIST for a path that exists and is no folder (never replaced).
int MakeGivenDataFolder(const std::string& path);

// The folder of the running program file, or empty text when unknown.
std::string ProgramFolder();

// "$XDG_DATA_HOME/Tavrel", or "$HOME/.local/share/Tavrel" when XDG_DATA_HOME
// is unset, empty or relative: the folder that Qt calls AppLocalDataLocation
// for the application "Tavrel". Not created.
std::string UserDataFolder();

// /usr/bin and the like: root may write there, but data does not belong there.
bool IsSystemProgramFolder(const std::string& dir);

}  // namespace tavrel
