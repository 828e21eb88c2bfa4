// Feeds arbitrary bytes to the console reply parser as a reply and checks its answer against
// a model that reads only the fuzzer's own buffer, which AddressSanitizer guards byte for
// byte: the value text must be the very characters of the reply that the rules name, so the
// parser can neither read nor hand on anything outside the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats/reply_parser.h"

namespace {

// The value text by the rules, or false when the reply holds no "=" past its first byte.
bool model_value(std::string_view reply, std::string_view* value) {
  std::size_t equals = reply.size() > 1 ? reply.find('=', 1) : std::string_view::npos;
  if (equals == std::string_view::npos) return false;
  std::size_t start = equals + 1;
  std::size_t line_feed = reply.find('\n', equals);
  if (line_feed == std::string_view::npos) {
    *value = reply.substr(start);
  } else {
    *value = reply.substr(start, line_feed > start ? line_feed - start - 1 : 0);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  LNString value = "unset";
  bool found = reply_value(LNString(reply.data(), reply.size()), &value);
  std::string_view expected;
  bool model_found = model_value(reply, &expected);
  if (found != model_found) std::abort();
  if (!found) {
    if (value.str() != "unset") std::abort();  // a reply without a value leaves *value alone
    return 0;
  }
  if (value.length() > size || value.str() != expected) std::abort();
  return 0;
}
