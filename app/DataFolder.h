// Where tavrel.ini, the .tmp and the finished file live.
#pragma once

#include <string>

namespace tavrel {

// The program file's folder when it is writable (a portable install), else
// the user's application data folder, created on demand. Throws
// std::runtime_error when neither can be used.
std::string ChooseDataFolder();

}  // namespace tavrel
