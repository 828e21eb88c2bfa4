/*
 * Splits a request line into its verb, server and command, and undoes the escapes in each name
 * separately. Verbs are matched in upper case with one space after them, and a failed parse can
 * leave the request partly filled.
 */
#include "request.h"

namespace notes_sim {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(std::string_view text, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and pass
    // for control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      *error = "raw control character in request (escape it as %XX)";
      return false;
    }
    if (c != '%') {
      *out += static_cast<char>(c);
      continue;
    }
    // Both digits must lie inside the text: "mail%1" has none at i + 2 and fails, while "%2F"
    // gives 2 * 16 + 15 = 47, a slash.
    int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      *error = "bad %XX escape in request";
      return false;
    }
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace

bool parse_request(std::string_view line, Request* request, std::string* error) {
  // A terminal's CR LF; a CR of a name or command always travels as %0D.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.rfind("PROBE ", 0) == 0) {
    request->console = false;
    request->command.clear();
    return unescape(line.substr(6), &request->server, error);
  }
  if (line.rfind("CONSOLE ", 0) == 0) {
    std::string_view rest = line.substr(8);
    // The split comes before unescaping, so a %09 stays part of its name or command.
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) {
      *error = "CONSOLE needs <server> TAB <command>";
      return false;
    }
    request->console = true;
    return unescape(rest.substr(0, tab), &request->server, error) &&
           unescape(rest.substr(tab + 1), &request->command, error);
  }
  *error = "unknown request (expected PROBE or CONSOLE)";
  return false;
}

}  // namespace notes_sim
