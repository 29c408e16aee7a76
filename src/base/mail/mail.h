// One e-mail address in the RFC 5322 form people type into forms: a bare addr-spec
// ("jo@example.com"), or a mailbox with a display name ("Jo Doe <jo@example.com>",
// "\"Doe, Jo\" <jo@example.com>"), with RFC 6532 UTF-8 allowed in atoms and quoted strings.
// A quoted local part is unquoted in the result ("\"jo doe\"@example.com" gives the address
// `jo doe@example.com`); a domain may be a dot-atom or an IP domain literal ("[192.0.2.1]",
// "[IPv6:2001:db8::1]"). Comments are skipped between words and after the address, and a
// comment right after a bare address becomes its display name ("jo@example.com (Jo)").
// Groups ("Team: a@example.com;") and lists are refused. Folding across lines and the
// obsolete forms are not accepted, and RFC 2047 encoded words in a display name are kept as
// they are written.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace tavermoss::base::mail {

struct Mailbox {
  std::string name;     // display name, empty when there is none
  std::string address;  // local-part "@" domain, as parsed
};

// Parses exactly one address; surrounding blanks and comments are allowed, anything else
// after the address is an error.
Result<Mailbox> ParseAddress(std::string_view text);

// True when text parses as one address and the parsed address is the whole text: no display
// name, angle brackets, comments, blanks or quoting that parsing would remove.
bool IsBareAddress(std::string_view text);

}  // namespace tavermoss::base::mail
