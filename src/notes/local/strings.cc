// Texts: the LNString value and the comparison of texts, byte by byte.
#include <cstring>

#include "notes/local/state.h"
#include "notes/notes.h"

// ---- LNString ----------------------------------------------------------------------------

LNString::LNString(const char* zero_ended) : text_(zero_ended ? zero_ended : "") {}

LNString::LNString(const char* characters, std::size_t count)
    : text_(characters ? std::string(characters, count) : std::string()) {}

LNString LNString::from_integer(long long value) { return LNString(std::to_string(value)); }

LNString& LNString::append(const LNString& tail) {
  text_ += tail.text_;
  return *this;
}

// Answers by status, 0 for a match, and writes *position on a match alone, so the caller's value
// survives a miss. A start equal to the length is still legal: in "abc" an empty needle is found
// at 3 from start 3, and not found from start 4.
unsigned long LNString::find(const LNString& needle, std::size_t start,
                             std::size_t* position) const {
  if (start > text_.size()) return notes_error::kTextNotFound;
  std::size_t found = text_.find(needle.text_, start);
  if (found == std::string::npos) return notes_error::kTextNotFound;
  if (position) *position = found;
  return 0;
}

LNString LNString::substring(std::size_t start, std::size_t count) const {
  if (start >= text_.size()) return LNString();
  // The count is cut against what remains after start, not by adding start and count, which could
  // wrap for a huge count.
  return LNString(text_.substr(start, std::min(count, text_.size() - start)));
}

char& LNString::writable_char(std::size_t position) {
  if (position >= text_.size()) notes_local::fail(notes_error::kTextPosition);
  return text_[position];
}

void LNString::copy_to(char* buffer, std::size_t size) const {
  if (buffer == nullptr || size == 0) return;
  // One byte is kept for the closing zero: a buffer of 3 receives "he" from "hello".
  std::size_t length = std::min(text_.size(), size - 1);
  std::memcpy(buffer, text_.data(), length);
  buffer[length] = '\0';
}

// The options are ignored, so case counts: "Server" sorts before "server".
int compare_text(const LNString& a, const LNString& b, int /*options*/) {
  return a.str().compare(b.str()) == 0 ? 0 : (a.str() < b.str() ? -1 : 1);
}
