/*
 * Implements the content-naming checks declared in kinds.h. Every function is a pure check on a
 * string_view: ValidSlug adds the byte limit to the hand-written MatchesSlugPattern scan,
 * ValidTitle and ValidSummary share noControlBut with different allowed sets, PolicySlug looks
 * kinds up in a fixed table, and the two address checks pass the text unchanged to base::url.
 */
#include "internal/content/kinds.h"

#include <algorithm>

#include "base/url/rules.h"

namespace tavermoss::content {

namespace {

// ASCII only: every byte of a multi-byte UTF-8 character is 0x80 or above, so a slug holding "é"
// fails.
constexpr bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether s holds no control character (C0 or DEL) other than those in allowed.
bool noControlBut(std::string_view s, std::string_view allowed) {
  return std::none_of(s.begin(), s.end(), [allowed](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 || b == 0x7F) && allowed.find(c) == std::string_view::npos;
  });
}

}  // namespace

bool MatchesSlugPattern(std::string_view s) {
  // Scanned by hand rather than with a regular expression: the grammar is a plain
  // alternation of groups and single hyphens, and this keeps the check allocation-free.
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  // Set by a hyphen and cleared by a letter or digit, so a second hyphen in a row is the doubled
  // case. Leading and trailing hyphens were refused above, so "a-b" passes and "a--b" fails on its
  // third byte.
  bool afterHyphen = false;
  for (char c : s) {
    if (c == '-') {
      if (afterHyphen) return false;
      afterHyphen = true;
    } else if (lowerAlnum(c)) {
      afterHyphen = false;
    } else {
      return false;
    }
  }
  return true;
}

bool ValidKind(std::string_view kind) {
  return kind == KindNews || kind == KindWriting || kind == KindProject || kind == KindPolicy;
}

std::string_view PathSegment(std::string_view kind) {
  if (kind == KindProject) return "projects";
  if (kind == KindPolicy) return "policies";
  return kind;
}

bool ValidSlug(std::string_view s) { return s.size() <= kMaxSlugBytes && MatchesSlugPattern(s); }

bool ValidTitle(std::string_view s) { return !s.empty() && s.size() <= kMaxTitleBytes && noControlBut(s, "\t"); }

bool ValidSummary(std::string_view s) { return s.size() <= kMaxSummaryBytes && noControlBut(s, "\t\n"); }

bool ValidIdentifier(std::string_view s) {
  // Length is checked first: the seven bytes of "Ab-_012" fail here before any character is looked
  // at.
  if (s.size() < 8 || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string_view PolicySlug(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    std::string_view slug;
  };
  // Only refund and subscription map to a plural slug; a kind not in these six rows falls through
  // to the empty view.
  static constexpr Entry kPolicySlugs[] = {
      {"terms", "terms"},
      {"refund", "refunds"},
      {"privacy", "privacy"},
      {"shipping", "shipping"},
      {"cancellation", "cancellation"},
      {"subscription", "subscriptions"},
  };
  for (const Entry& e : kPolicySlugs) {
    if (e.kind == kind) return e.slug;
  }
  return {};
}

bool validProjectAccent(std::string_view accent) {
  return std::find(kProjectAccents.begin(), kProjectAccents.end(), accent) != kProjectAccents.end();
}

bool validProjectURL(std::string_view text) { return base::url::ValidProjectURL(text); }

bool validWritingCanonical(std::string_view text) { return base::url::ValidWritingCanonical(text); }

}  // namespace tavermoss::content
