// Feeds arbitrary bytes to LNDatetime::from_iso, and the first eight of them to to_iso as a
// time. Beyond not crashing: a text that is refused leaves the time alone; a text that is
// read gives a time whose to_iso text is read back as the same time; and every time within
// years 0000..9999 written by to_iso is read back by from_iso as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "notes/notes.h"

namespace {

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstMs = -62167219200000;
constexpr std::int64_t kLastMs = 253402300799999;

void check_written_back(LNDatetime time) {
  std::string iso = time.to_iso();
  LNDatetime back(-1);
  if (!LNDatetime::from_iso(iso, &back) || back != time) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const LNDatetime unset(12345);
  LNDatetime time = unset;
  if (!LNDatetime::from_iso(text, &time)) {
    if (time != unset) std::abort();
  } else {
    check_written_back(time);
  }

  if (size >= 8) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    std::int64_t ms = kFirstMs + static_cast<std::int64_t>(
                                     bits % static_cast<std::uint64_t>(kLastMs - kFirstMs + 1));
    check_written_back(LNDatetime(ms));
  }
  return 0;
}
