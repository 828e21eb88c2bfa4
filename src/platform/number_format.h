// Numbers to text for people and for item values: the one conversion that the statistic lines
// and the layer's number items share.
#pragma once

#include <string>

namespace platform {

// `value` in general notation with `precision` significant digits (1 to 17), character for
// character as printf's "%.*g" writes it in the "C" locale: "12", "99.9", "1e+06", "-0",
// "inf", "-inf", "nan". Built on std::to_chars, so no locale of the process, no stream and
// no state of any kind takes part.
std::string general_text(double value, int precision);

}  // namespace platform
