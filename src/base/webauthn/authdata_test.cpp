/*
 * Tests the parsers in authdata.cpp on inputs built byte by byte with a few small CBOR encoders,
 * so shapes a normal encoder would never write can be produced directly. authData and attested lay
 * out the binary structures with filler bytes ('h' for the RP ID hash, 'g' for the AAGUID), so
 * parsed fields are easy to compare. Each success test checks every parsed field. Each refusal
 * test runs a table of named cases and checks both that the input is refused and which error code
 * it carries, printing the case name on failure.
 */
#include "base/webauthn/authdata.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

// A few CBOR encoders, enough to write hostile inputs by hand.
std::string head(int major, uint64_t n) {
  // The initial byte holds the major type in its top three bits. Values below 24 fit in the low
  // five bits; 24 means one following byte and 25 means two. For example, head(2, 300) gives 0x59
  // 0x01 0x2C.
  std::string out;
  const auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(m | static_cast<char>(n)));
  } else if (n <= 0xFF) {
    out.push_back(static_cast<char>(m | 24));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(m | 25));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}
std::string integer(int64_t v) {
  // CBOR stores a negative v as -1 - v under major type 1. For example, -7 becomes head(1, 6), the
  // single byte 0x26, and -257 becomes 0x39 0x01 0x00.
  return v >= 0 ? head(0, static_cast<uint64_t>(v)) : head(1, static_cast<uint64_t>(-1 - v));
}
std::string bstr(std::string_view b) { return head(2, b.size()) + std::string(b); }
std::string tstr(std::string_view t) { return head(3, t.size()) + std::string(t); }
// Writes only the head, counted in pairs; callers append the keys and values themselves.
std::string map(size_t pairs) { return head(5, pairs); }
std::string arr(size_t items) { return head(4, items); }

std::string hex(std::string_view h) { return encoding::DecodeHex(h).value(); }

// The generator of P-256: a point on the curve.
const std::string kX = hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const std::string kY = hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

// Writes five members in order: kty 2, alg -7, crv 1, x and y. The defaults give a valid key, and
// cases vary only the coordinates.
std::string es256Key(std::string_view x = kX, std::string_view y = kY) {
  return map(5) + integer(1) + integer(2) + integer(3) + integer(-7) + integer(-1) + integer(1) + integer(-2) +
         bstr(x) + integer(-3) + bstr(y);
}

// The result is 37 bytes plus tail. The sign count defaults to 7, so a test that cares about it
// passes its own.
std::string authData(uint8_t flags, std::string_view tail = "", uint32_t count = 7) {
  std::string d(32, 'h');
  d.push_back(static_cast<char>(flags));
  // Writes i = 3 down to 0, most significant byte first; for example, 0x01020304 gives 01 02 03
  // 04.
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  return d + std::string(tail);
}

// Lays out 16 'g' bytes, a 2-byte big-endian ID length, the ID and then the key.
std::string attested(std::string_view id, std::string_view key) {
  std::string a(16, 'g');
  a.push_back(static_cast<char>(id.size() >> 8));
  a.push_back(static_cast<char>(id.size() & 0xFF));
  return a + std::string(id) + std::string(key);
}

TEST(AuthenticatorData, ParsesEachPart) {
  const std::string id(20, 'i');
  const std::string ext = map(1) + tstr("credProtect") + integer(2);
  auto d = ParseAuthenticatorData(
      authData(0x01 | 0x04 | 0x08 | 0x10 | 0x40 | 0x80, attested(id, es256Key()) + ext, 0x01020304));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->RPIDHash, std::string(32, 'h'));
  EXPECT_TRUE(d->UserPresent() && d->UserVerified() && d->BackupEligible() && d->BackupState());
  EXPECT_EQ(d->SignCount, 0x01020304u);
  ASSERT_TRUE(d->Attested);
  EXPECT_EQ(d->Attested->AAGUID, std::string(16, 'g'));
  EXPECT_EQ(d->Attested->CredentialID, id);
  // The key must come back byte for byte, not re-encoded.
  EXPECT_EQ(d->Attested->PublicKey, es256Key());
  EXPECT_EQ(d->Extensions, ext);

  // 0x05 is UP|UV with neither AT nor ED, so neither optional part may appear.
  auto bare = ParseAuthenticatorData(authData(0x05));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Attested);
  EXPECT_TRUE(bare->Extensions.empty());
}

TEST(AuthenticatorData, RefusesEveryLengthThatDoesNotAddUp) {
  const std::string id(20, 'i');
  struct Case {
    const char* name;
    std::string in;
  };
  // 0x45 is UP|UV|AT and 0x85 is UP|UV|ED. In the cut-ID case, 30 bytes leave 12 of the 20
  // announced ID bytes. In the indefinite case, 0xbf opens an indefinite map closed by the break
  // 0xff. "extensions without the flag" fails as a trailing byte.
  const Case cases[] = {
      {"shorter than 37 bytes", authData(0x05).substr(0, 36)},
      {"backed up without eligibility", authData(0x05 | 0x10)},
      {"trailing byte", authData(0x05, "x")},
      {"attested flag without data", authData(0x45)},
      {"attested data cut in the AAGUID", authData(0x45, std::string(10, 'g'))},
      {"credential ID longer than the rest", authData(0x45, attested(id, "").substr(0, 30))},
      {"no key after the credential ID", authData(0x45, attested(id, ""))},
      {"key that is not a map", authData(0x45, attested(id, bstr("k")))},
      {"key cut short", authData(0x45, attested(id, es256Key().substr(0, 40)))},
      {"key in indefinite form", authData(0x45, attested(id, "\xbf\x01\x02\xff"))},
      {"byte after the key", authData(0x45, attested(id, es256Key()) + "x")},
      {"extensions without the flag", authData(0x05, map(0))},
      {"extension flag without extensions", authData(0x85)},
      {"extensions that are not a map", authData(0x85, arr(0))},
      {"byte after the extensions", authData(0x85, map(0) + "x")},
  };
  for (const auto& c : cases) {
    auto d = ParseAuthenticatorData(c.in);
    // ASSERT stops at the first accepted case, because error() would be meaningless on a success.
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().Is(ErrMalformed)) << c.name << ": " << d.error().Message();
  }
}

TEST(AttestationObject, ParsesTheThreeMembersInAnyOrder) {
  // A 16-byte credential ID is used so it can be checked through the parsed AuthData.
  const std::string ad = authData(0x45, attested(std::string(16, 'i'), es256Key()));
  // The members come in the order authData, fmt, attStmt to show that order does not matter. The
  // one-member statement shows the map is moved over intact.
  const std::string obj = map(3) + tstr("authData") + bstr(ad) + tstr("fmt") + tstr("packed") + tstr("attStmt") +
                          map(1) + tstr("alg") + integer(-7);
  auto a = ParseAttestationObject(obj);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Format, "packed");
  EXPECT_EQ(a->RawAuthData, ad);
  EXPECT_EQ(a->Statement.Find("alg")->Int(), -7);
  EXPECT_EQ(a->AuthData.Attested->CredentialID, std::string(16, 'i'));
}

TEST(AttestationObject, RefusesAnythingElse) {
  const std::string ad = bstr(authData(0x45, attested(std::string(16, 'i'), es256Key())));
  struct Case {
    const char* name;
    std::string in;
  };
  // "repeated fmt" is refused whether the CBOR layer sees the duplicate key first or attStmt is
  // found missing; both end as ErrMalformed. "\xf5" is CBOR true, a value of a type the object
  // never allows.
  const Case cases[] = {
      {"not a map", arr(0)},
      {"missing authData", map(2) + tstr("fmt") + tstr("none") + tstr("attStmt") + map(0)},
      {"missing fmt", map(2) + tstr("attStmt") + map(0) + tstr("authData") + ad},
      {"extra member",
       map(4) + tstr("fmt") + tstr("none") + tstr("attStmt") + map(0) + tstr("authData") + ad + tstr("epAtt") + "\xf5"},
      {"integer keys", map(3) + integer(1) + tstr("none") + integer(2) + ad + integer(3) + map(0)},
      {"fmt not text", map(3) + tstr("fmt") + bstr("none") + tstr("attStmt") + map(0) + tstr("authData") + ad},
      {"attStmt not a map", map(3) + tstr("fmt") + tstr("none") + tstr("attStmt") + arr(0) + tstr("authData") + ad},
      {"authData not bytes",
       map(3) + tstr("fmt") + tstr("none") + tstr("attStmt") + map(0) + tstr("authData") + tstr("x")},
      {"repeated fmt", map(3) + tstr("fmt") + tstr("none") + tstr("fmt") + tstr("none") + tstr("authData") + ad},
      {"indefinite map",
       "\xbf" + tstr("fmt") + tstr("none") + tstr("attStmt") + map(0) + tstr("authData") + ad + "\xff"},
      {"trailing byte", map(3) + tstr("fmt") + tstr("none") + tstr("attStmt") + map(0) + tstr("authData") + ad + "x"},
      {"no attested credential data",
       map(3) + tstr("fmt") + tstr("none") + tstr("attStmt") + map(0) + tstr("authData") + bstr(authData(0x05))},
  };
  for (const auto& c : cases) {
    auto a = ParseAttestationObject(c.in);
    ASSERT_FALSE(a) << c.name;
    // CBOR-level failures such as indefinite lengths must also surface as ErrMalformed, through
    // malformedCbor.
    EXPECT_TRUE(a.error().Is(ErrMalformed)) << c.name << ": " << a.error().Message();
  }
}

TEST(CoseKey, AcceptsOnlyES256OnP256) {
  auto good = ParseES256Key(es256Key());
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->X, kX);
  EXPECT_EQ(good->Y, kY);

  std::string offCurve = kY;
  // Flipping the low bit of y's last byte moves the point off the curve while keeping it 32 bytes
  // long.
  offCurve[31] = static_cast<char>(offCurve[31] ^ 1);
  // A four-member RSA-shaped map: kty 3, alg -257, a 256-byte modulus and an exponent.
  const std::string rsa = map(4) + integer(1) + integer(3) + integer(3) + integer(-257) + integer(-1) +
                          bstr(std::string(256, 'n')) + integer(-2) + bstr("\x01\x00\x01");
  struct Case {
    const char* name;
    std::string in;
    const ErrorCode* want;
  };
  // The P-384 case keeps the P-256 coordinates, so it can only fail at the curve check, which runs
  // before the point check. The "extra member" case passes every check except the count of five.
  // The "short x" case is 31 bytes and fails on size before the point test. The Malformed cases
  // fail inside parseCose or Decode, before any key policy is applied.
  const Case cases[] = {
      {"RS256 key", rsa, &ErrUnsupportedKey},
      {"EC2 key with RS256",
       map(5) + integer(1) + integer(2) + integer(3) + integer(-257) + integer(-1) + integer(1) + integer(-2) +
           bstr(kX) + integer(-3) + bstr(kY),
       &ErrUnsupportedKey},
      {"P-384 curve",
       map(5) + integer(1) + integer(2) + integer(3) + integer(-7) + integer(-1) + integer(2) + integer(-2) + bstr(kX) +
           integer(-3) + bstr(kY),
       &ErrUnsupportedKey},
      {"OKP key",
       map(4) + integer(1) + integer(1) + integer(3) + integer(-8) + integer(-1) + integer(6) + integer(-2) + bstr(kX),
       &ErrUnsupportedKey},
      {"extra member",
       map(6) + integer(1) + integer(2) + integer(3) + integer(-7) + integer(-1) + integer(1) + integer(-2) + bstr(kX) +
           integer(-3) + bstr(kY) + integer(2) + bstr("kid"),
       &ErrUnsupportedKey},
      {"short x", es256Key(kX.substr(1), kY), &ErrInvalidKey},
      {"point off the curve", es256Key(kX, offCurve), &ErrInvalidKey},
      {"zero point", es256Key(std::string(32, '\0'), std::string(32, '\0')), &ErrInvalidKey},
      {"no algorithm",
       map(4) + integer(1) + integer(2) + integer(-1) + integer(1) + integer(-2) + bstr(kX) + integer(-3) + bstr(kY),
       &ErrMalformed},
      {"no key type", map(1) + integer(3) + integer(-7), &ErrMalformed},
      {"text label", map(3) + integer(1) + integer(2) + integer(3) + integer(-7) + tstr("x") + bstr(kX), &ErrMalformed},
      {"x as text",
       map(5) + integer(1) + integer(2) + integer(3) + integer(-7) + integer(-1) + integer(1) + integer(-2) +
           tstr("x") + integer(-3) + bstr(kY),
       &ErrMalformed},
      {"trailing byte", es256Key() + "x", &ErrMalformed},
      {"not a map", bstr(kX), &ErrMalformed},
  };
  for (const auto& c : cases) {
    auto k = ParseES256Key(c.in);
    ASSERT_FALSE(k) << c.name;
    // Each case names the one error code it must carry, so a fault caught by the wrong check shows
    // up here.
    EXPECT_TRUE(k.error().Is(*c.want)) << c.name << ": " << k.error().Message();
  }

  // The general parser still tells the type and algorithm of keys the strict one refuses.
  auto r = ParseCoseKey(rsa);
  // ParseCoseKey applies no policy, so the same RSA map that ParseES256Key refuses parses here,
  // reporting kty 3 and alg -257.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->KeyType, 3);
  EXPECT_EQ(r->Algorithm, -257);
}

}  // namespace
}  // namespace tavermoss::base::webauthn
