// The error of a rejected argument, document or file of sentrel-admin: its text is the whole
// message. A failure of the Notes layer throws its status code (unsigned long) instead, as the
// layer does.
#pragma once

#include <stdexcept>

namespace admin {

struct AdminError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace admin
