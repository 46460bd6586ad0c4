/*
 * Keeps one page number for the whole program, zero until set.
 */
#include "console/help_context.h"

namespace {
std::uint8_t helpContext = 0;
}  // namespace

void SetHelpContext(std::uint8_t page) { helpContext = page; }
std::uint8_t HelpContext() { return helpContext; }
