// UTF-8, the text of the whole program, to and from the UTF-16 of the Windows API.
#pragma once

#include <string>

namespace platform {

// `text` in UTF-16; bytes that are not UTF-8 become U+FFFD. Never throws but std::bad_alloc.
std::wstring widen(const std::string& text);
// `text` in UTF-8. Never throws but std::bad_alloc.
std::string narrow(const std::wstring& text);
// The system's words for the Windows error `error`, without the final full stop and line end.
std::string system_error_text(unsigned long error);

}  // namespace platform
