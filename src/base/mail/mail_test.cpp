/*
 * Table-driven checks for ParseAddress and IsBareAddress. Each accepted input is parsed, and its
 * display name and address are compared with the expected pair. Each refused input must fail with
 * an exact error message. The accepted table pins down how white space, angle brackets, quoted
 * phrases, parenthetical comments, quoted local parts, domain literals and raw UTF-8 bytes come
 * out. The refused table pins down which error each malformed shape yields, including the nested
 * "missing word in phrase" form.
 */
#include "base/mail/mail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::base::mail {
namespace {

// One accepted input, with the display name and bare address ParseAddress must report; an empty
// name means the input carried none.
struct Accepted {
  std::string in;
  std::string name;
  std::string address;
};

// A comment inside a phrase is dropped from the name, a trailing comment supplies the name when
// there is no phrase, runs of white space in a comment collapse to one space, and a space after
// "@" vanishes from the address.
TEST(ParseAddress, Accepts) {
  const std::vector<Accepted> cases = {
      {"jo@example.com", "", "jo@example.com"},
      {"  jo@example.com\t ", "", "jo@example.com"},
      {"a.b+c_d@example.co.uk", "", "a.b+c_d@example.co.uk"},
      {"Jo Doe <jo@example.com>", "Jo Doe", "jo@example.com"},
      {"\"Doe, Jo\" <jo@example.com>", "Doe, Jo", "jo@example.com"},
      {"<jo@example.com>", "", "jo@example.com"},
      {"Jo.Doe <jo@example.com>", "Jo.Doe", "jo@example.com"},
      {"Jo (the boss) Doe <jo@example.com>", "Jo Doe", "jo@example.com"},
      {"jo@example.com (Jo Doe)", "Jo Doe", "jo@example.com"},
      {"jo@example.com (  Jo \t Doe )", "Jo Doe", "jo@example.com"},
      {"jo@example.com(Jo)", "Jo", "jo@example.com"},
      {"Jo <jo@example.com> (trailing comment)", "Jo", "jo@example.com"},
      {"jo@ example.com", "", "jo@example.com"},
      // A quoted local part loses its quotes and escapes.
      {"\"jo doe\"@example.com", "", "jo doe@example.com"},
      {"\"jo\\\"q\"@example.com", "", "jo\"q@example.com"},
      {"jo@[192.0.2.1]", "", "jo@[192.0.2.1]"},
      {"jo@[IPv6:2001:db8::1]", "", "jo@[IPv6:2001:db8::1]"},
      {"jo@[::ffff:192.0.2.1]", "", "jo@[::ffff:192.0.2.1]"},
      {"\xC3\xBCser@ex\xC3\xA4mple.com", "", "\xC3\xBCser@ex\xC3\xA4mple.com"},
      {"\"J\xC3\xB6\" <jo@example.com>", "J\xC3\xB6", "jo@example.com"},
      // Encoded words are not decoded.
      {"=?utf-8?q?J=C3=B6?= <jo@example.com>", "=?utf-8?q?J=C3=B6?=", "jo@example.com"},
  };
  // ASSERT stops at the first failing input, so the dereferences of box below never run on an
  // error result; the failure output includes the parser's own message.
  for (const auto& c : cases) {
    auto box = ParseAddress(c.in);
    ASSERT_TRUE(box) << c.in << ": " << box.error().Message();
    EXPECT_EQ(box->name, c.name) << c.in;
    EXPECT_EQ(box->address, c.address) << c.in;
  }
}

// Each pair is an input and the exact Message() text it must fail with. A stray comma, CR LF or
// second address after the first yields "expected single address" quoting the leftover text, and
// an error from a quoted phrase arrives wrapped after "missing word in phrase: ".
TEST(ParseAddress, Refuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "mail: no address"},
      {" \t", "mail: no address"},
      {"jo", "mail: missing '@' or angle-addr"},
      {"Jo Doe", "mail: no angle-addr"},
      {"jo@@example.com", "mail: missing '@' or angle-addr"},
      {".jo@example.com", "mail: missing '@' or angle-addr"},
      {"jo..doe@example.com", "mail: missing '@' or angle-addr"},
      {"jo@example..com", "mail: missing '@' or angle-addr"},
      {"jo@example.com.", "mail: missing '@' or angle-addr"},
      {"jo@example.com, ann@example.com", "mail: expected single address, got \", ann@example.com\""},
      {"jo@example.com\r\n", "mail: expected single address, got \"\\r\\n\""},
      {"Jo <jo@example.com> ann@example.com", "mail: expected single address, got \"ann@example.com\""},
      {"Team: jo@example.com;", "mail: group is not a single address"},
      {"Team:;", "mail: group is not a single address"},
      {"Jo <jo@example.com", "mail: unclosed angle-addr"},
      {"Jo <jo>", "mail: missing @ in addr-spec"},
      {"Jo <>", "mail: invalid string"},
      {"Jo <jo@>", "mail: invalid string"},
      {"Jo <jo@", "mail: no domain in addr-spec"},
      {"jo@example.com (unclosed", "mail: misformatted parenthetical comment"},
      {"Jo <jo@example.com> (unclosed", "mail: misformatted parenthetical comment"},
      {"<jo@[300.1.1.1]>", "mail: invalid IP address in domain-literal: \"300.1.1.1\""},
      {"<jo@[2001:db8::1]>", "mail: invalid IP address in domain-literal: \"2001:db8::1\""},
      {"<jo@[IPv6:zz]>", "mail: invalid IPv6 address in domain-literal: \"IPv6:zz\""},
      {"<jo@[IPv6:fe80::1%eth0]>", "mail: invalid IPv6 address in domain-literal: \"IPv6:fe80::1%eth0\""},
      {"<jo@[1.2.3.4>", "mail: unclosed domain-literal"},
      {"<jo@[a\\b]>", "mail: bad character in domain-literal: '\\\\'"},
      {"<\"\"@example.com>", "mail: empty quoted string in addr-spec"},
      {"<\"jo\x01\"@example.com>", "mail: empty quoted string in addr-spec"},
      {"\"Jo\x01\" <jo@example.com>", "mail: missing word in phrase: mail: bad character in quoted-string: '\\x01'"},
      {"\"Jo <jo@example.com>", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"jo\xff@example.com", "mail: missing word in phrase: mail: invalid utf-8 in address: \"jo\\xff@example.com\""},
  };
  // error() is read only after ASSERT_FALSE has confirmed that the result holds an error.
  for (const auto& [in, message] : cases) {
    auto box = ParseAddress(in);
    ASSERT_FALSE(box) << in;
    EXPECT_EQ(box.error().Message(), message) << in;
  }
}

// The first list must pass and the second must fail. Leading or trailing white space, angle
// brackets, comments, a quoted local part, a space after "@", a trailing comma or a group each
// disqualify an input, while an apostrophe in the local part and a dotless domain such as "x@y"
// are accepted.
TEST(IsBareAddress, OnlyTheAddressItself) {
  for (const char* in : {"jo@example.com", "a.b+c@example.co.uk", "jo@[192.0.2.1]", "\xC3\xBCser@ex\xC3\xA4mple.com",
                         "o'neil@example.com", "x@y"}) {
    EXPECT_TRUE(IsBareAddress(in)) << in;
  }
  for (const char* in :
       {"", "jo", " jo@example.com", "jo@example.com ", "Jo <jo@example.com>", "<jo@example.com>",
        "jo@example.com (Jo)", "\"jo\"@example.com", "jo@ example.com", "jo@example.com,", "Team: jo@example.com;"}) {
    EXPECT_FALSE(IsBareAddress(in)) << in;
  }
}

}  // namespace
}  // namespace tavermoss::base::mail
