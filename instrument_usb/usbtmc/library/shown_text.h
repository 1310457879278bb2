// Text that came from outside the program (a device's string descriptors,
// a setting echoed back), made safe to print on a terminal: whatever it
// holds, it can neither move the cursor, erase the screen, retitle the
// window, hide text nor reorder it.
//
//   ShownText("SIM\x1b[2J0001")  ->  "SIM\x1B[2J0001"  (the escape shown as four characters)
//
// Printable ASCII and valid UTF-8 stay as they are. Control characters (C0,
// DEL, C1), bytes that are not valid UTF-8 (overlong forms and surrogates
// included) and the characters that reorder or hide text (bidirectional
// overrides and isolates, zero-width and line/paragraph separators) are
// shown as \xHH per byte, as the dump shows a byte it cannot print. A
// backslash stays one (a Windows path reads as it is typed). Text longer
// than kShownTextMost bytes is cut there, with how long it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kShownTextMost = 256;

std::string ShownText(std::string_view text);
