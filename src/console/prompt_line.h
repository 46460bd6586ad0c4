// MISC: the prompt line (row 23) and the message line (row 24).
//
// A text is shown trimmed, framed by one blank each side, in attribute 14,
// from column 3 (or 80 - length when that is smaller). A text longer than 80
// characters is internal error 2151. An empty text leaves the message line
// blank or the prompt line a plain rule.
#pragma once

#include <string_view>

void ShowMessage(std::string_view text);
void ShowPrompt(std::string_view text);
// Clears the prompt line, shows the text on the message line and waits with
// the cursor after the text: true for Enter or F10, false for Esc; any other
// key beeps once and the question stays.
bool AskEnterOrEsc(std::string_view text);
