// The payment mode: whether the shop takes no payments, test payments or live payments.
// Configuration reads it once at start-up; the platform state and the back office print it.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <string_view>

namespace tavermoss::commerce {

// Stored as one byte; values other than the three named ones can only come from a corrupt
// source and print as "invalid".
enum class Mode : std::uint8_t {
  Disabled = 0,
  Test = 1,
  Live = 2,
};

// "disabled", "test", "live", or "invalid" for any other value.
std::string_view String(Mode mode);

// The mode named by text, after trimming white space and lower-casing: "disabled", "test"
// or "live". Anything else (the empty text too) is the error
// "commerce: mode must be disabled, test, or live".
base::Result<Mode> ParseMode(std::string_view text);

}  // namespace tavermoss::commerce
