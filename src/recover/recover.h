// RECOVER: salvages a damaged database file into a new one.
#pragma once

#include <cstddef>

#include "console/utils.h"

// Called by the main loop as Recover(64, dbFileName, 80, promptText). On
// return `text` holds the message the main loop shows next.
void Recover(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);
