// The message of every status code of the layer, in one table.
#pragma once

#include <span>

namespace notes_local {

struct ErrorText {
  unsigned long code;
  const char* text;  // never empty; no two codes share one
};

// Every code of notes_errors.h with its message, in the order of that header.
std::span<const ErrorText> error_texts();

}  // namespace notes_local
