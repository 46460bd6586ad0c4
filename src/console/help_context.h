// The help page of the screen in front of the user.
//
// Every screen or question declares its page with SetHelpContext (0: no
// help); it keeps its value until the next call. F1 (keyboard.h) opens the
// help window on it through the help hook.
#pragma once

#include <cstdint>

void SetHelpContext(std::uint8_t page);
std::uint8_t HelpContext();
