// Feeds arbitrary bytes to notes-sim as one request line of its protocol (the line without
// its LF, as the server cuts it). Beyond not crashing: a failure says what is wrong, and a
// request that parses, escaped again as a client escapes it, parses to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "request.h"

namespace {

// Every control byte, '%' and a blank at either end travel as %XX.
std::string escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '\t') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // the server never hands on a LF
  notes_sim::Request request;
  std::string error;
  if (!notes_sim::parse_request(line, &request, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (!request.console && !request.command.empty()) std::abort();
  std::string again_line =
      request.console ? "CONSOLE " + escaped(request.server) + "\t" + escaped(request.command)
                      : "PROBE " + escaped(request.server);
  notes_sim::Request again;
  if (!notes_sim::parse_request(again_line, &again, &error)) std::abort();
  if (again.console != request.console || again.server != request.server ||
      again.command != request.command)
    std::abort();
  return 0;
}
