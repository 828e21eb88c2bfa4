// Texts from server documents, made safe for where they stand. Names and items are written by
// anyone who can edit the database and are taken as hostile: markup, quotes that would close
// an attribute, control characters, bytes that are not UTF-8, characters that reverse the
// direction of the text around them.
#pragma once

#include <string>
#include <string_view>

namespace web {

// The text as valid UTF-8 that shows every character: each byte that is not part of a valid
// UTF-8 sequence becomes U+FFFD, a C0 control character (tab and line end included) its
// Unicode control picture (U+2400 + code), DEL U+2421, C1 controls, the characters that
// change the direction of text (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C)
// and the line and paragraph separators (U+2028, U+2029) U+FFFD.
std::string printable_text(std::string_view text);

// printable_text, then &, <, >, " and ' as character references: safe as element content
// and as a quoted attribute value.
std::string html(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX: safe as
// one segment of a URL path or one query value, inside a quoted attribute too.
std::string url_component(std::string_view text);

// Decodes each %XX (two hexadecimal digits) to its byte, zero bytes included; any other "%"
// stays as it is.
std::string percent_decoded(std::string_view text);

}  // namespace web
