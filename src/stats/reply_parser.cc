#include "stats/reply_parser.h"

bool reply_value(const LNString& reply, LNString* value) {
  // The search starts at position 1: servers put the statistic's name before its "=", so a
  // reply that starts with "=" carries no name and its "=" is not taken for the value's.
  std::size_t equals = 0;
  if (reply.find("=", 1, &equals) != 0) return false;
  std::size_t start = equals + 1;
  std::size_t line_feed = 0;
  if (reply.find("\n", equals, &line_feed) != 0) {
    // No line end: the value runs to the end of the reply.
    *value = reply.substring(start, reply.length() - start);
    return true;
  }
  // The character before the line feed is the CR of the console's CR LF line end and is
  // left out, whatever it is. A line feed right after the "=" leaves no room for one: the
  // value text is then empty (which text_to_number refuses), rather than a length of -1.
  std::size_t count = line_feed >= start + 1 ? line_feed - start - 1 : 0;
  *value = reply.substring(start, count);
  return true;
}
