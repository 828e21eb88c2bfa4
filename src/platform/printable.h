// Text from outside (a server's name in a document, a server's reply) shown on a terminal or
// written to a log: every byte that could move the cursor, end a line, start an escape
// sequence or reorder what follows is written as an escape, so a name or a reply can never
// forge a line of its own or drive the terminal. Plain text comes out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with, in its place:
// - each C0 control (0x00 to 0x1F) and DEL as \xNN (a line feed is \x0A, ESC \x1B);
// - each C1 control (U+0080 to U+009F, such as the 8-bit CSI U+009B) and each character that
//   ends a line or changes the direction of what follows (U+2028, U+2029, U+200E, U+200F,
//   U+202A to U+202E, U+2066 to U+2069) as \uNNNN;
// - each byte that is not part of valid UTF-8 (a stray 0xFF, a truncated or overlong
//   sequence, a surrogate) as \xNN.
// Everything else, backslashes included, is copied as it is.
std::string printable(std::string_view text);

}  // namespace platform
