// COMPRESS: packs a database file in place and rebuilds its B-tree index.
#pragma once

#include <cstddef>

#include "console/utils.h"

// Called by the main loop as Compress(64, dbFileName, 80, promptText). On
// return `text` holds the message the main loop shows next; `name` is read.
void Compress(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);
