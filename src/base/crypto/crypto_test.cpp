/*
 * Checks each primitive of the crypto header against published known-answer vectors, and against
 * inputs it must refuse, looking at which ErrorCode comes back rather than only at failure. Byte
 * strings are built from hex with unhex and compared as lowercase hex through hex, so a mismatch
 * prints readably. The digest and AEAD tables, and the ECDSA key and signature constants, are each
 * shared by several tests, so one vector drives the one-shot and piecewise digest paths, sealing
 * and opening, and both signature checks. Certificate tests read DER files from a testdata
 * directory at run time. The Argon2id reference vectors include runs over 64 MiB of memory.
 */
#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavermoss::base::crypto {
namespace {

// Turns each pair of hex digits into one byte, in either letter case. A final odd digit is
// ignored. A non-hex digit records a test failure and counts as zero, so the case still runs. E.g.
// "0aF0" gives the two bytes 0x0a and 0xf0.
std::string unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

// Writes two lowercase digits per byte, high nibble first, to match the lowercase expected strings
// in the tables. E.g. the byte 0xa5 becomes "a5".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// ---- digests: FIPS 180-4 examples ----

struct DigestCase {
  std::string input;
  std::string sha256;
  std::string sha384;
};

// Each case pairs an input with its SHA-256 and SHA-384 digests in lowercase hex. The last input,
// a million 'a' bytes, spans many compression blocks.
std::vector<DigestCase> digestCases() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
  };
}

TEST(Digest, KnownAnswers) {
  for (const auto& c : digestCases()) {
    // Only the first 20 input bytes go into the trace, so the million-byte case does not flood the
    // failure output.
    SCOPED_TRACE(c.input.substr(0, 20));
    auto s256 = Sha256(c.input);
    ASSERT_TRUE(s256) << s256.error().Message();
    EXPECT_EQ(hex(*s256), c.sha256);
    auto s384 = Sha384(c.input);
    ASSERT_TRUE(s384) << s384.error().Message();
    EXPECT_EQ(hex(*s384), c.sha384);
  }
}

TEST(Digest, IncrementalEqualsOneShotWhateverTheSplit) {
  for (const auto& c : digestCases()) {
    // 64 is the SHA-256 block size, 4096 spans many blocks, and 1 and 7 never line up with a block
    // boundary, so buffering across Update calls is exercised.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
      // Feeding the million-byte input one byte at a time would take a million Update calls per
      // digest. Only that one split is skipped; the other sizes still cover the case.
      if (piece == 1 && c.input.size() > 1000) continue;
      auto h256 = Hasher::NewSha256().value();
      auto h384 = Hasher::NewSha384().value();
      // substr clamps the last piece, so the 3-byte "abc" with a piece of 7 is a single Update of
      // 3 bytes.
      for (size_t i = 0; i < c.input.size(); i += piece) {
        ASSERT_TRUE(h256.Update(std::string_view(c.input).substr(i, piece)));
        ASSERT_TRUE(h384.Update(std::string_view(c.input).substr(i, piece)));
      }
      EXPECT_EQ(hex(h256.Finish().value()), c.sha256);
      EXPECT_EQ(hex(h384.Finish().value()), c.sha384);
    }
  }
}

TEST(Digest, FinishedHasherRefusesFurtherUse) {
  auto h = Hasher::NewSha256().value();
  // After Finish, both a further Update and a second Finish must fail.
  ASSERT_TRUE(h.Finish());
  EXPECT_FALSE(h.Update("x"));
  EXPECT_FALSE(h.Finish());
}

// ---- HMAC-SHA-256: RFC 4231 test cases 1-4, 6 and 7 ----

TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // 131 bytes is longer than the 64-byte HMAC-SHA-256 block, which makes HMAC hash the key first.
  // The last two cases share this key.
  const std::string bigKey(131, '\xaa');
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bigKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bigKey,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The trace shows the start of the data because the first and third cases use the same key bytes
  // and need telling apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    auto mac = HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(hex(*mac), c.mac);
  }
}

TEST(HmacSha256, EmptyKeyAndEmptyDataAreValid) {
  // HMAC with an empty key is HMAC with a key of zero bytes, padded like any short key.
  auto mac = HmacSha256("", "");
  ASSERT_TRUE(mac) << mac.error().Message();
  EXPECT_EQ(hex(*mac), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A one-byte zero key pads to the same 64 zero bytes as the empty key, so both must give the
  // same MAC.
  EXPECT_EQ(HmacSha256(std::string(1, '\0'), "").value(), *mac);
}

// ---- constant-time compare ----

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("Token", "token"));
  // The explicit lengths keep the NUL as a real byte. A view built from the plain literal would
  // stop at the NUL, and the two strings would compare equal.
  EXPECT_FALSE(ConstantTimeEqual("token", std::string_view("token\0", 6)));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("ab\0", 3), "ab"));
  // Different lengths must compare unequal even when one string is empty.
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

TEST(Wipe, ClearsEveryByteOfTheBufferAndEmptiesTheString) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  // These are three places a secret can sit: a heap allocation, the short in-object form the
  // second name refers to, and bytes left beyond size() by earlier, longer content.
  const Case cases[] = {
      {"heap buffer", [] { return std::string(32, 'Z'); }},
      {"inline buffer", [] { return std::string("0123456789"); }},
      {"earlier longer content in the spare capacity",
       [] {
         std::string s(48, 'k');
         // Shrinking with resize keeps the allocation of at least 48 bytes, so the bytes from
         // offset 8 on still hold 'k', and Wipe must reach them too.
         s.resize(8);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string secret = c.make();
    // The pointer and capacity are taken before Wipe so the old buffer can be inspected
    // afterwards.
    const char* buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    Wipe(secret);
    EXPECT_TRUE(secret.empty());
    // This is an ASSERT, not an EXPECT: if Wipe had moved the string to another buffer, the next
    // check would read memory the string no longer owns.
    ASSERT_EQ(secret.data(), buffer) << "the buffer is kept, so no copy was left elsewhere";
    // capacity() leaves out the terminator slot, so this covers every byte the string could have
    // held as content.
    EXPECT_EQ(std::string_view(buffer, capacity), std::string(capacity, '\0'));
  }
}

// ---- AES-256-GCM: test cases 13, 14 and 16 from the GCM submission paper (McGrew & Viega) ----

struct GcmCase {
  std::string key, nonce, plaintext, aad, ciphertext, tag;
};

// Keys, nonces, plaintexts and AAD are raw bytes, while ciphertext and tag stay as hex because
// they are only compared with hex output. The first case has an empty plaintext, so its sealed
// output is just the 16-byte tag.
std::vector<GcmCase> gcmCases() {
  return {
      {std::string(32, '\0'), std::string(12, '\0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"), unhex("cafebabefacedbaddecaf888"),
       unhex(
           "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
           "0de657ba637b39"),
       unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
}

TEST(AesGcm, KnownAnswersSealAndOpen) {
  for (const auto& c : gcmCases()) {
    auto aead = AesGcm::New(c.key);
    ASSERT_TRUE(aead) << aead.error().Message();
    auto sealed = aead->Seal(c.nonce, c.plaintext, c.aad);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    // Seal returns the ciphertext followed by the tag, so the expected hex is the two strings
    // joined.
    EXPECT_EQ(hex(*sealed), c.ciphertext + c.tag);
    auto opened = aead->Open(c.nonce, *sealed, c.aad);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(AesGcm, AnyTamperingFailsAuthentication) {
  // The third case is the only one with both additional data and a non-empty plaintext, so every
  // input can be altered.
  const GcmCase c = gcmCases()[2];
  auto aead = AesGcm::New(c.key).value();
  const std::string sealed = aead.Seal(c.nonce, c.plaintext, c.aad).value();

  auto expectRefused = [&](std::string_view nonce, std::string_view s, std::string_view aad, const char* what) {
    auto opened = aead.Open(nonce, s, aad);
    ASSERT_FALSE(opened) << what;
    EXPECT_TRUE(opened.error().Is(ErrAuthenticationFailed)) << what << ": " << opened.error().Message();
  };
  // Flipping the low bit of each byte in turn reaches every position of both the ciphertext and
  // the tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string t = sealed;
    t[i] ^= 0x01;
    expectRefused(c.nonce, t, c.aad, "flipped ciphertext or tag bit");
  }
  for (size_t i = 0; i < c.nonce.size(); ++i) {
    std::string n = c.nonce;
    // Changing one high bit in any nonce byte must be enough to fail authentication.
    n[i] ^= static_cast<char>(0x80);
    expectRefused(n, sealed, c.aad, "changed nonce");
  }
  expectRefused(c.nonce, sealed, c.aad + "x", "longer additional data");
  expectRefused(c.nonce, sealed, "", "missing additional data");
  expectRefused(c.nonce, sealed.substr(0, sealed.size() - 1), c.aad, "truncated tag");
  expectRefused(c.nonce, sealed + '\0', c.aad, "appended byte");
  // 15 bytes cannot even hold the 16-byte tag, and the empty input holds nothing. Both must still
  // report ErrAuthenticationFailed, not a size error.
  expectRefused(c.nonce, sealed.substr(0, 15), c.aad, "shorter than a tag");
  expectRefused(c.nonce, "", c.aad, "empty");

  std::string otherKey = c.key;
  // This key differs from the sealing key by a single bit.
  otherKey[0] ^= 1;
  auto opened = AesGcm::New(otherKey).value().Open(c.nonce, sealed, c.aad);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrAuthenticationFailed));
}

TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
  // 16 bytes is an AES-128 key size and is still refused: only 32-byte keys are accepted.
  for (size_t n : {size_t{0}, size_t{16}, size_t{31}, size_t{33}}) {
    auto aead = AesGcm::New(std::string(n, 'k'));
    ASSERT_FALSE(aead);
    EXPECT_TRUE(aead.error().Is(ErrInvalidArgument));
  }
  auto aead = AesGcm::New(std::string(32, 'k')).value();
  // GCM itself allows other nonce lengths, but here only 12 bytes are accepted, for both Seal and
  // Open.
  for (size_t n : {size_t{0}, size_t{11}, size_t{13}, size_t{16}}) {
    auto sealed = aead.Seal(std::string(n, 'n'), "clear", "");
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().Is(ErrInvalidArgument));
    // The 32-byte sealed input is long enough to hold a tag. Getting ErrInvalidArgument, not an
    // authentication failure, shows the nonce size is checked before authentication.
    auto opened = aead.Open(std::string(n, 'n'), std::string(32, 'c'), "");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(ErrInvalidArgument));
  }
}

TEST(AesGcm, CopiesShareTheKeyAndOutliveTheOriginal) {
  std::string sealed;
  std::optional<AesGcm> copy;
  {
    auto aead = AesGcm::New(std::string(32, 'k')).value();
    sealed = aead.Seal(std::string(12, 'n'), "payload", "ad").value();
    // The copy is made inside the block, so the original is destroyed before Open runs. The shared
    // state must keep the key usable.
    copy.emplace(aead);
  }
  EXPECT_EQ(copy->Open(std::string(12, 'n'), sealed, "ad").value(), "payload");
}

// ---- ECDSA P-256 with SHA-256: RFC 6979 appendix A.2.5 ----

const std::string kUx = unhex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
// These are the public key coordinates from RFC 6979 A.2.5, 32 big-endian bytes each.
const std::string kUy = unhex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");

// DER SEQUENCE { INTEGER r, INTEGER s } for 32-byte big-endian r and s.
std::string derSignature(std::string_view r, std::string_view s) {
  // Leading zero bytes are stripped only while the next byte keeps its high bit clear. One zero is
  // then prepended if the first byte has its high bit set, giving the minimal positive INTEGER.
  // E.g. a 32-byte value starting 0x80 becomes 02 21 00 80 ….
  auto integer = [](std::string_view v) {
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0 && !(static_cast<unsigned char>(v[i + 1]) & 0x80)) ++i;
    std::string body(v.substr(i));
    if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
    // A single length byte (short-form DER) is enough here, since each body is at most 33 bytes
    // and the sequence at most 70.
    return std::string{'\x02', static_cast<char>(body.size())} + body;
  };
  std::string seq = integer(r) + integer(s);
  return std::string{'\x30', static_cast<char>(seq.size())} + seq;
}

// These are the signatures of "sample" and "test" under the key above.
const std::string kSampleSig = derSignature(unhex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"),
                                            unhex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"));
const std::string kTestSig = derSignature(unhex("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"),
                                          unhex("019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"));

TEST(EcdsaP256, VerifiesKnownSignatures) {
  auto sample = VerifyEcdsaP256Sha256(kUx, kUy, "sample", kSampleSig);
  EXPECT_TRUE(sample) << sample.error().Message();
  auto test = VerifyEcdsaP256Sha256(kUx, kUy, "test", kTestSig);
  EXPECT_TRUE(test) << test.error().Message();
  EXPECT_TRUE(CheckP256PublicKey(kUx, kUy));
}

TEST(EcdsaP256, RefusesSignaturesThatDoNotMatch) {
  struct Case {
    const char* what;
    std::string message, sig;
  };
  std::string flipped = kSampleSig;
  // Offset 10 lies inside the bytes of r whether or not r carries a zero pad.
  flipped[10] ^= 0x01;
  // A longer length octet for r with a leading zero that DER forbids: the same numbers,
  // another encoding.
  std::string nonCanonical = kSampleSig;
  // The zero goes in at offset 4, the first byte after r's tag and length. The length bytes before
  // it, r's at 3 and the sequence's at 1, are each raised by one, so only the forbidden padding is
  // wrong.
  nonCanonical.insert(4, 1, '\0');
  nonCanonical[3] = static_cast<char>(nonCanonical[3] + 1);
  nonCanonical[1] = static_cast<char>(nonCanonical[1] + 1);
  // In the raw r||s case, offset 5 skips the 2-byte sequence header and r's tag, length and zero
  // pad. Offset 40 then skips r's 32 bytes plus s's own tag, length and pad.
  const std::vector<Case> cases = {
      {"other message", "samplE", kSampleSig},
      {"signature of another message", "sample", kTestSig},
      {"flipped bit", "sample", flipped},
      {"trailing byte", "sample", kSampleSig + '\0'},
      {"truncated", "sample", kSampleSig.substr(0, kSampleSig.size() - 1)},
      {"non-canonical DER", "sample", nonCanonical},
      {"raw r||s instead of DER", "sample", kSampleSig.substr(5, 32) + kSampleSig.substr(40, 32)},
      {"empty", "sample", ""},
  };
  for (const auto& c : cases) {
    // Every case, malformed encodings included, must give ErrInvalidSignature and not some other
    // error.
    auto r = VerifyEcdsaP256Sha256(kUx, kUy, c.message, c.sig);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(ErrInvalidSignature)) << c.what << ": " << r.error().Message();
  }
}

TEST(EcdsaP256, RefusesKeysThatAreNotPointsOfTheCurve) {
  std::string yPlusOne = kUy;
  // Only y changes, and both coordinates stay 32 bytes long.
  yPlusOne.back() = static_cast<char>(yPlusOne.back() + 1);
  struct Case {
    const char* what;
    std::string x, y;
  };
  // The all-0xff coordinates exceed the P-256 field prime, and the short and long cases fail on
  // length alone.
  const std::vector<Case> cases = {
      {"y changed", kUx, yPlusOne},
      {"x and y swapped", kUy, kUx},
      {"origin", std::string(32, '\0'), std::string(32, '\0')},
      {"coordinates above the field prime", std::string(32, '\xff'), std::string(32, '\xff')},
      {"short x", kUx.substr(1), kUy},
      {"long y", kUx, kUy + '\0'},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto check = CheckP256PublicKey(c.x, c.y);
    ASSERT_FALSE(check) << c.what;
    EXPECT_TRUE(check.error().Is(ErrInvalidPublicKey)) << c.what << ": " << check.error().Message();
    // kSampleSig is well-formed, so ErrInvalidPublicKey from Verify shows the key is checked
    // before the signature.
    auto verify = VerifyEcdsaP256Sha256(c.x, c.y, "sample", kSampleSig);
    ASSERT_FALSE(verify) << c.what;
    EXPECT_TRUE(verify.error().Is(ErrInvalidPublicKey)) << c.what << ": " << verify.error().Message();
  }
}

// ---- Argon2id: the reference implementation's version 0x13 test vectors ----

// ---- X.509 certificates ----

// Certificates made with the openssl command: an attestation-style leaf with the AAGUID
// extension, a CA with the same P-256 key, and one with an Ed25519 key.
std::string certificateFile(const std::string& name) {
  // TAVERMOSS_TESTDATA names the directory that holds testdata/. Without it, the path is relative
  // to the working directory.
  const char* root = std::getenv("TAVERMOSS_TESTDATA");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/testdata/" + name, std::ios::binary);
  // A missing file only records a failure and returns an empty string. ReadCertificate then
  // refuses that, so the test stops at its first ASSERT.
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Certificate, ReadsWhatItsIssuerWrote) {
  const std::string der = certificateFile("leaf.der");
  auto cert = ReadCertificate(der);
  ASSERT_TRUE(cert) << cert.error().Message();
  // With no trailing bytes, Size covers the whole file.
  EXPECT_EQ(cert->Size, der.size());
  EXPECT_EQ(cert->Version, 3);
  EXPECT_FALSE(cert->InvalidExtensions);
  EXPECT_FALSE(cert->CA);
  EXPECT_EQ(cert->Country, "SE");
  EXPECT_EQ(cert->Organization, "Example Vendor");
  EXPECT_EQ(cert->OrganizationalUnit, "Authenticator Attestation");
  EXPECT_EQ(cert->CommonName, "Example Key");
  EXPECT_TRUE(cert->KeyIsEC);
  EXPECT_EQ(cert->KeyCurve, "prime256v1");
  EXPECT_EQ(hex(cert->KeyX), "02bb4ea4b90215736c32c9d2b1e30a6b88097c199346ddbd180ef895cfd4ebb0");
  EXPECT_EQ(hex(cert->KeyY), "bbaecca5090dbca199a613fcb158a8f59b6118171cca6d1ab3c0b68e5c581b89");
  EXPECT_TRUE(CheckP256PublicKey(cert->KeyX, cert->KeyY));

  std::vector<std::string> oids;
  for (const auto& e : cert->Extensions) oids.push_back(e.OID);
  // Extensions come back in the order the certificate lists them, with the AAGUID extension from
  // the file comment in the middle.
  EXPECT_EQ(oids, (std::vector<std::string>{"2.5.29.19", "1.3.6.1.4.1.45724.1.1.4", "2.5.29.14"}));
  EXPECT_TRUE(cert->Extensions[0].Critical);
  EXPECT_FALSE(cert->Extensions[1].Critical);
  // Value is compared byte for byte with what the openssl command wrote, undecoded.
  EXPECT_EQ(hex(cert->Extensions[1].Value),
            "0410"
            "0102030405060708090a0b0c0d0e0f10");
}

TEST(Certificate, TellsACertificateAuthorityAndAnotherKindOfKey) {
  auto ca = ReadCertificate(certificateFile("ca.der"));
  ASSERT_TRUE(ca) << ca.error().Message();
  EXPECT_TRUE(ca->CA);
  // ca.der's subject has no OU entry, so the optional stays empty instead of holding an empty
  // string.
  EXPECT_EQ(ca->OrganizationalUnit, std::nullopt);

  auto ed = ReadCertificate(certificateFile("ed25519.der"));
  ASSERT_TRUE(ed) << ed.error().Message();
  EXPECT_FALSE(ed->KeyIsEC);
  // For a key that is not an EC key, both coordinates stay empty.
  EXPECT_TRUE(ed->KeyX.empty() && ed->KeyY.empty());
}

TEST(Certificate, SizeShowsBytesAfterItAndBrokenInputIsRefused) {
  const std::string der = certificateFile("leaf.der");
  // The five appended bytes are accepted and left out of Size, so a caller can find where the
  // following data starts.
  auto trailing = ReadCertificate(der + "extra");
  ASSERT_TRUE(trailing) << trailing.error().Message();
  EXPECT_EQ(trailing->Size, der.size());

  // Empty input, plain text, and the certificate short by its last byte must all give
  // ErrInvalidCertificate.
  for (const std::string& broken : {std::string(), std::string("not a certificate"), der.substr(0, der.size() - 1)}) {
    auto r = ReadCertificate(broken);
    ASSERT_FALSE(r) << broken.size();
    EXPECT_TRUE(r.error().Is(ErrInvalidCertificate)) << r.error().Message();
  }
}

TEST(Argon2id, ReferenceVectors) {
  struct Case {
    uint32_t time, memoryKiB;
    uint8_t threads;
    std::string password, salt, hash;
  };
  // 1u << 16 KiB is 64 MiB and 1u << 8 KiB is 256 KiB. Each later case differs from an earlier one
  // in a single parameter, so a failure points at how that parameter enters the derivation.
  const std::vector<Case> cases = {
      {2, 1u << 16, 1, "password", "somesalt", "093a517b09e7ff154925f8ea3645fdfbe942c8f3ed907bdfc041cb6e4fda7f72"},
      {2, 1u << 8, 1, "password", "somesalt", "9df9e31b1f804a4bd52962bf2012318671234e654f516c614978564a3079865c"},
      {2, 1u << 8, 2, "password", "somesalt", "6d0037e0a588dfe0c03f59ea5f1d3af8bda6384b126b27c37b6f3aabda35baad"},
      {1, 1u << 16, 1, "password", "somesalt", "f6a8406857c092d236e8cedb15d681a50a804be07c4538a28c64388e6cf989b0"},
      {2, 1u << 16, 1, "differentpassword", "somesalt",
       "0b84d652cf6b0c4beaef0dfe278ba6a80df6696281d7e0d2891b817d8c458fde"},
      {2, 1u << 16, 1, "password", "diffsalt", "bdf070763ea38bcdd7a2d0e36c61814e8116d857a70f144ee53e03d4cdd95361"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    // Every reference vector is a 32-byte output.
    auto key = Argon2id(c.password, c.salt, c.time, c.memoryKiB, c.threads, 32);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(hex(*key), c.hash);
  }
}

TEST(Argon2id, OutputLengthIsPartOfTheDerivation) {
  // 64 KiB with one lane is well above the 8 KiB-per-lane minimum and keeps this test fast.
  auto k16 = Argon2id("password", "somesalt", 1, 64, 1, 16).value();
  auto k32 = Argon2id("password", "somesalt", 1, 64, 1, 32).value();
  EXPECT_EQ(k16.size(), 16u);
  EXPECT_EQ(k32.size(), 32u);
  // Argon2 hashes the tag length into its first block: a short key is not a prefix.
  EXPECT_NE(k16, k32.substr(0, 16));
}

TEST(Argon2id, ParametersOutsideTheLibraryLimitsAreRefused) {
  struct Case {
    const char* what;
    std::string salt;
    uint32_t time, memoryKiB;
    uint8_t threads;
    uint32_t keyLen;
  };
  // Each refused case breaks exactly one limit. E.g. 15 KiB with 2 lanes is below 8 × 2 = 16, 7
  // KiB is below the 8 KiB floor for one lane, and the salt and key are each one byte under their
  // minimums.
  const std::vector<Case> refused = {
      {"no passes", "somesalt", 0, 64, 1, 32},
      {"no threads", "somesalt", 1, 64, 0, 32},
      {"memory below 8 KiB per lane", "somesalt", 1, 15, 2, 32},
      {"memory below the minimum", "somesalt", 1, 7, 1, 32},
      {"salt of 7 bytes", "somesal", 1, 64, 1, 32},
      {"key of 3 bytes", "somesalt", 1, 64, 1, 3},
  };
  for (const auto& c : refused) {
    auto r = Argon2id("password", c.salt, c.time, c.memoryKiB, c.threads, c.keyLen);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(ErrInvalidArgument)) << c.what << ": " << r.error().Message();
  }
  // The smallest accepted values, and an empty password, which Argon2 allows.
  auto smallest = Argon2id("", "12345678", 1, 16, 2, 4);
  // Every parameter sits exactly at its limit: one pass, 16 KiB = 8 × 2 lanes, an 8-byte salt and
  // a 4-byte key.
  ASSERT_TRUE(smallest) << smallest.error().Message();
  EXPECT_EQ(smallest->size(), 4u);
}

}  // namespace
}  // namespace tavermoss::base::crypto
