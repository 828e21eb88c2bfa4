// Reading the value out of a server console's reply to "show stat NAME".
#pragma once

#include "notes/notes.h"

// Cuts the value text out of `reply`, such as " 42" out of "  Server.Users = 42\r\n": the
// characters after the reply's first "=" (a "=" at position 0 is not seen) up to the end of
// that line, leaving out the carriage return before its line feed. The text is cut as it is,
// blanks and all, for text_to_number. Returns false, leaving *value alone, when the reply
// holds no such "=". Reads nothing outside the reply. Never throws (except std::bad_alloc).
bool reply_value(const LNString& reply, LNString* value);
