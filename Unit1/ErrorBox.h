// The one place where an error that a handler did not catch is shown.
#pragma once

#include <exception>
#include <string>

class QWidget;

namespace tavrel {

inline constexpr const char* kAppTitle = "Tavrel";

// The message followed by "." when its last byte sorts after ".".
std::string ErrorBoxText(std::string message);

// A modal box captioned "Tavrel" with the error icon.
void ShowErrorText(QWidget* parent, const std::string& message);
void ShowHandlerError(QWidget* parent, const std::exception& error);

// Runs a handler; anything it throws ends it and is shown in the error box.
template <typename Handler>
void Guarded(QWidget* parent, Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        ShowHandlerError(parent, error);
    } catch (...) {
        ShowErrorText(parent, "Unexpected error");
    }
}

}  // namespace tavrel
