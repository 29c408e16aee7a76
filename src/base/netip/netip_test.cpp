/*
 * Tests for the netip parsers and value types. Each table feeds inputs to ParseAddr, ParsePrefix,
 * ParseAddrPort, SplitHostPort or ParsePort and checks either the canonical String() result or the
 * exact error message. Accepted addresses are also round-tripped through String() and ParseAddr to
 * confirm that the canonical form names the same value. Other cases pin the behaviour callers
 * depend on: mapped addresses stay IPv6 until Unmap, the default value is invalid, ordering goes
 * by family first, host bits survive until Masked, and Contains refuses other families and zoned
 * addresses.
 */
#include "base/netip/netip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::base::netip {
namespace {

// One accepted address, the text String() must produce for it, and whether it must parse as IPv4.
struct AddrCase {
  std::string in;
  std::string canonical;  // String() of the parsed address
  bool is4;
};

TEST(ParseAddr, AcceptsAndWritesCanonicalForm) {
  const std::vector<AddrCase> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::68", "2001:db8::68", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      // A single zero group is never shortened; the longest run wins, the first on a tie.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"1:0:0:0:0:0:0:0", "1::", false},
      {"0:0:0:0:0:0:0:1", "::1", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", false},
      {"::ffff:1.2.3.4%lo", "::ffff:1.2.3.4%lo", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"::1.2.3.4", "::102:304", false},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.canonical) << c.in;
    EXPECT_EQ(a->Is4(), c.is4) << c.in;
    EXPECT_EQ(a->Is6(), !c.is4) << c.in;
    // The canonical form parses back to the same address.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(*again, *a) << c.in;
  }
}

TEST(ParseAddr, Refuses) {
  // Each refused input with its whole message, including the "(at ...)" remainder where the parser
  // knows it and the nested ParseAddr message for a bad IPv4 tail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"010.0.0.1", "ParseAddr(\"010.0.0.1\"): IPv4 field has octet with leading zero"},
      {"1.2.3.00", "ParseAddr(\"1.2.3.00\"): IPv4 field has octet with leading zero"},
      {"256.0.0.1", "ParseAddr(\"256.0.0.1\"): IPv4 field has value >255"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4.", "ParseAddr(\"1.2.3.4.\"): IPv4 field must have at least one digit (at \".\")"},
      {" 1.2.3.4", "ParseAddr(\" 1.2.3.4\"): unexpected character (at \" 1.2.3.4\")"},
      {"1.2.3.4:80", "ParseAddr(\"1.2.3.4:80\"): unexpected character (at \":80\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"[::1]", "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at \"[::1]\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"1:2:3:4::5:6:7:8", "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      {"12345::", "ParseAddr(\"12345::\"): IPv6 field has value >=2^16 (at \"12345::\")"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"::ffff:01.2.3.4",
       "ParseAddr(\"::ffff:01.2.3.4\"): ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero (at \"01.2.3.4\")"},
      {"1:2:3:4:5:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the address (at \"1.2.3.4\")"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7::1.2.3.4\"): too many hex fields to fit an embedded IPv4 at the end of the address (at \"1.2.3.4\")"},
  };
  for (const auto& [in, message] : cases) {
    auto a = ParseAddr(in);
    ASSERT_FALSE(a) << in;
    EXPECT_EQ(a.error().Message(), message);
  }
}

TEST(Addr, UnmapTurnsMappedIntoPlainIPv4AndDropsZone) {
  auto mapped = ParseAddr("::ffff:192.0.2.1%eth0");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is4In6());
  Addr plain = mapped->Unmap();
  EXPECT_TRUE(plain.Is4());
  EXPECT_EQ(plain.String(), "192.0.2.1");
  EXPECT_EQ(plain, *ParseAddr("192.0.2.1"));
  EXPECT_NE(*mapped, plain);
  // Not mapped: unchanged, zone kept.
  auto v6 = ParseAddr("fe80::1%eth0");
  EXPECT_EQ(v6->Unmap(), *v6);
  EXPECT_FALSE(ParseAddr("::1.2.3.4")->Is4In6());
}

TEST(Addr, Loopback) {
  for (const char* s : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1", "::1%lo"}) {
    EXPECT_TRUE(ParseAddr(s)->IsLoopback()) << s;
  }
  for (const char* s : {"0.0.0.0", "128.0.0.1", "::", "::2", "::127.0.0.1", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(ParseAddr(s)->IsLoopback()) << s;
  }
  EXPECT_FALSE(Addr().IsLoopback());
}

// The default Addr differs from both unspecified addresses and cannot form a prefix even of length
// 0.
TEST(Addr, InvalidValue) {
  Addr a;
  EXPECT_FALSE(a.IsValid());
  EXPECT_EQ(a.String(), "invalid IP");
  EXPECT_EQ(a.BitLen(), 0);
  EXPECT_NE(a, Addr::IPv4Unspecified());
  EXPECT_NE(a, Addr::IPv6Unspecified());
  EXPECT_FALSE(Prefix::From(a, 0).IsValid());
}

// Every IPv4 address sorts before every IPv6 one because bit length is compared first; a zoned
// address sorts after the same address without a zone.
TEST(Addr, OrdersByFamilyThenBytesThenZone) {
  EXPECT_LT(*ParseAddr("255.255.255.255"), *ParseAddr("::"));
  EXPECT_LT(*ParseAddr("10.0.0.1"), *ParseAddr("10.0.0.2"));
  EXPECT_LT(*ParseAddr("fe80::1"), *ParseAddr("fe80::1%a"));
}

TEST(ParsePrefix, AcceptsAndKeepsHostBitsUntilMasked) {
  auto p = ParsePrefix("10.0.0.1/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.0.0.1/8");
  EXPECT_EQ(p->Bits(), 8);
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  // A prefix with host bits set differs from its masked form: that is how callers refuse it.
  EXPECT_NE(*p, p->Masked());
  auto clean = ParsePrefix("10.0.0.0/8");
  EXPECT_EQ(*clean, clean->Masked());

  EXPECT_EQ(ParsePrefix("2001:db8::1/32")->Masked().String(), "2001:db8::/32");
  EXPECT_EQ(ParsePrefix("192.0.2.77/27")->Masked().String(), "192.0.2.64/27");
  EXPECT_EQ(ParsePrefix("0.0.0.0/0")->String(), "0.0.0.0/0");
  EXPECT_EQ(ParsePrefix("::/128")->String(), "::/128");
  EXPECT_EQ(ParsePrefix("::ffff:10.0.0.0/104")->Masked().String(), "::ffff:10.0.0.0/104");
}

TEST(ParsePrefix, Refuses) {
  // The bits must be one to three plain digits within range, zones are refused, and an address
  // error arrives nested after the ParsePrefix wrapper.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/+8", "netip.ParsePrefix(\"10.0.0.0/+8\"): bad bits after slash: \"+8\""},
      {"10.0.0.0/-1", "netip.ParsePrefix(\"10.0.0.0/-1\"): bad bits after slash: \"-1\""},
      {"10.0.0.0/ 8", "netip.ParsePrefix(\"10.0.0.0/ 8\"): bad bits after slash: \" 8\""},
      {"fe80::%eth0/64", "netip.ParsePrefix(\"fe80::%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"010.0.0.0/8",
       "netip.ParsePrefix(\"010.0.0.0/8\"): ParseAddr(\"010.0.0.0\"): IPv4 field has octet with leading zero"},
  };
  for (const auto& [in, message] : cases) {
    auto p = ParsePrefix(in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().Message(), message);
  }
}

// Contains needs the same family and no zone, then compares only the first Bits() bits: fe80::/10
// holds febf::1 but not fec0::1, whose top ten bits differ.
TEST(Prefix, ContainsOnlySameFamilyWithoutZone) {
  auto v4 = *ParsePrefix("192.0.2.0/24");
  EXPECT_TRUE(v4.Contains(*ParseAddr("192.0.2.1")));
  EXPECT_TRUE(v4.Contains(*ParseAddr("192.0.2.255")));
  EXPECT_FALSE(v4.Contains(*ParseAddr("192.0.3.1")));
  // The mapped form is IPv6 and so outside an IPv4 prefix until unmapped.
  auto mapped = *ParseAddr("::ffff:192.0.2.1");
  EXPECT_FALSE(v4.Contains(mapped));
  EXPECT_TRUE(v4.Contains(mapped.Unmap()));
  EXPECT_FALSE(v4.Contains(Addr()));

  auto v6 = *ParsePrefix("fe80::/10");
  EXPECT_TRUE(v6.Contains(*ParseAddr("febf::1")));
  EXPECT_FALSE(v6.Contains(*ParseAddr("fec0::1")));
  EXPECT_FALSE(v6.Contains(*ParseAddr("fe80::1%eth0")));

  // Host bits in the prefix do not matter to Contains.
  auto unmasked = *ParsePrefix("10.1.2.3/8");
  EXPECT_TRUE(unmasked.Contains(*ParseAddr("10.200.0.1")));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("203.0.113.7")));
  EXPECT_FALSE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("::1")));
  EXPECT_TRUE(ParsePrefix("10.0.0.1/32")->Contains(*ParseAddr("10.0.0.1")));
  EXPECT_FALSE(ParsePrefix("10.0.0.1/32")->Contains(*ParseAddr("10.0.0.2")));
  EXPECT_FALSE(Prefix().Contains(*ParseAddr("10.0.0.1")));
}

// Addr::Prefix masks host bits and drops the zone. Out-of-range lengths fail as errors there but
// give an invalid value from Prefix::From.
TEST(Prefix, FromAndAddrPrefix) {
  auto a = *ParseAddr("fe80::1:2%eth0");
  auto p = a.Prefix(64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "fe80::/64");
  EXPECT_FALSE(a.Prefix(129));
  EXPECT_FALSE(a.Prefix(-1));
  EXPECT_FALSE(ParseAddr("1.2.3.4")->Prefix(33));
  EXPECT_EQ(Prefix::From(a, 64).Addr().Zone(), "");
  EXPECT_FALSE(Prefix::From(*ParseAddr("1.2.3.4"), 33).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_FALSE(Prefix().Masked().IsValid());
}

// Brackets are required for IPv6 and refused for IPv4, a zone survives inside them, and a mapped
// address counts as IPv6.
TEST(ParseAddrPort, AcceptsAndRefuses) {
  auto v4 = ParseAddrPort("127.0.0.1:8090");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Addr().String(), "127.0.0.1");
  EXPECT_EQ(v4->Port(), 8090);
  EXPECT_EQ(v4->String(), "127.0.0.1:8090");

  auto v6 = ParseAddrPort("[fe80::1%eth0]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Addr().Zone(), "eth0");
  EXPECT_EQ(v6->String(), "[fe80::1%eth0]:0");
  EXPECT_EQ(ParseAddrPort("[::ffff:1.2.3.4]:65535")->String(), "[::ffff:1.2.3.4]:65535");

  // The errors follow the order of the checks: no colon, empty IP, empty port, missing bracket,
  // port value, then family against brackets.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"127.0.0.1", "not an ip:port"},
      {":80", "no IP"},
      {"127.0.0.1:", "no port"},
      {"[::1:80", "missing ]"},
      {"127.0.0.1:65536", "invalid port \"65536\" parsing \"127.0.0.1:65536\""},
      {"127.0.0.1:+80", "invalid port \"+80\" parsing \"127.0.0.1:+80\""},
      {"[127.0.0.1]:80", "invalid ip:port \"[127.0.0.1]:80\", square brackets can only be used with IPv6 addresses"},
      {"::1:80", "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
  };
  for (const auto& [in, message] : refused) {
    auto r = ParseAddrPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), message);
  }
}

// Empty hosts, empty ports and port names are accepted, because only the shape of brackets and
// colons is checked.
TEST(SplitHostPort, SplitsLikeTheListenerExpects) {
  struct Case {
    std::string in, host, port;
  };
  const std::vector<Case> ok = {
      {"127.0.0.1:8090", "127.0.0.1", "8090"},
      {"localhost:0", "localhost", "0"},
      {"[::1]:8080", "::1", "8080"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"host:http", "host", "http"},
      {"[]:1", "", "1"},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  // The bracket cases show that '[' is allowed only first and ']' only once, right before the last
  // colon.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"[ab]:8]0", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const auto& [in, message] : refused) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), message);
  }
}

// A host containing a colon is taken as IPv6 and gets brackets.
TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.test", "8443"), "example.test:8443");
}

// Leading zeros pass, signs and spaces fail, and a very long digit string fails instead of
// wrapping around.
TEST(ParsePort, DecimalDigitsWithinRange) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("0080"), 80);
  for (const char* bad : {"", "65536", "-1", "+1", " 1", "1a", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavermoss::base::netip
