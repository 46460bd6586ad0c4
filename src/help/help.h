// HELP: help pages declared by every screen and shown from QBXHELP.HLP on F1.
//
// SetHelpContext declares the page of the screen in front of the user (0: no
// help). ShowHelp opens the help window for that page; GetKey calls it on F1.
#pragma once

#include <cstdint>

void SetHelpContext(std::uint8_t page);
std::uint8_t HelpContext();
void ShowHelp();
