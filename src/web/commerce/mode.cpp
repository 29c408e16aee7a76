/*
 * Converts the payment mode to and from text; ParseMode accepts exactly the words String prints
 * for the three named modes, so each named mode survives a round trip.
 */
#include "web/commerce/mode.h"

#include "base/text/text.h"

namespace tavermoss::commerce {

std::string_view String(Mode mode) {
  switch (mode) {
    case Mode::Disabled: return "disabled";
    case Mode::Test: return "test";
    case Mode::Live: return "live";
  }
  // Reached only for a value outside the three enumerators, since every case above returns.
  return "invalid";
}

base::Result<Mode> ParseMode(std::string_view text) {
  const std::string word = base::text::ToLowerSimple(base::text::TrimSpace(text));
  if (word == "disabled") return Mode::Disabled;
  if (word == "test") return Mode::Test;
  if (word == "live") return Mode::Live;
  return base::NewError("commerce: mode must be disabled, test, or live");
}

}  // namespace tavermoss::commerce
