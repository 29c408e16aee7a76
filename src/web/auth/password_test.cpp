/*
 * Tests the password rules, hashing and verification against the argon2 command-line tool found on
 * PATH. toolHash runs that tool on a password and salt with the settings in ToolRun and returns
 * its encoded output. Tests compare that output with HashPasswordWithRandom, feed it to
 * VerifyPassword under other parameters, or take its key to assemble hand-made texts through
 * hashText. Boundary tests place accepted and refused values one step apart, and the dummy hash
 * test checks that the cached text parses with the write parameters.
 */
#include "web/auth/password.h"

#include "base/encoding/encoding.h"
#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavermoss::auth {
namespace {

// The argon2 command-line tool (Debian package argon2, the reference implementation's
// own front end) serves as the independent implementation: a hash it writes must verify,
// and a hash we write must be what it writes for the same salt.
std::string argon2Tool() {
  // Without PATH the search falls back to /usr/bin and /bin; an empty result makes toolHash record
  // a test failure instead of skipping.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/argon2";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The defaults equal kPasswordMemoryKiB, kPasswordPasses, kPasswordLanes and kPasswordKeyBytes, so
// a default run reproduces what HashPasswordWithRandom writes for the same salt.
struct ToolRun {
  int memoryKiB = 32768;
  int passes = 3;
  int lanes = 1;
  int keyBytes = 32;
  std::string variant = "-id";
};

// The encoded hash the tool writes for password under salt (ASCII letters and digits only:
// the tool takes the salt as an argument).
std::string toolHash(const std::string& password, const std::string& salt, const ToolRun& run = {}) {
  const std::string tool = argon2Tool();
  if (tool.empty()) {
    ADD_FAILURE() << "the argon2 command-line tool is not installed; run scripts/install-deps argon2";
    return "";
  }
  base::sqlite::testing::TempDir dir;
  const std::string input = dir / "password";
  // Feeding the password from a file on standard input carries bytes such as a tab or 0x01 to the
  // tool without any shell quoting.
  std::ofstream(input, std::ios::binary) << password;  // read from standard input as raw bytes
  // The flags set passes, memory in KiB, lanes and key length, and -e asks for the encoded hash
  // text alone, the same layout our hashes use.
  const std::string cmd = tool + " " + salt + " " + run.variant + " -t " + std::to_string(run.passes) + " -k " +
                          std::to_string(run.memoryKiB) + " -p " + std::to_string(run.lanes) + " -l " +
                          std::to_string(run.keyBytes) + " -e < " + input;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return "";
  }
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PasswordRules, LengthCountsBytes) {
  struct Case {
    std::string password;
    std::string error;  // empty when accepted
  };
  // The six two-byte characters reach exactly twelve bytes and pass, showing the minimum counts
  // bytes; the spaces case passes only because nothing is trimmed.
  const std::vector<Case> cases = {
      {std::string(11, 'a'), "auth: password must contain at least 12 characters"},
      {std::string(12, 'a'), ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""},  // six two-byte characters
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "auth: password is too long"},
      {"   spaces   ", ""},  // never trimmed: twelve bytes
  };
  for (const auto& c : cases) {
    auto r = ValidatePassword(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.password.size();
    } else {
      ASSERT_FALSE(r) << c.password.size();
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(HashPassword, MatchesTheIndependentImplementation) {
  // The second password holds a tab and a 0x01 byte, checking that non-printing bytes hash alike
  // in both implementations.
  for (const std::string password : {"correct horse battery staple", "\xC3\xA9t\xC3\xA9 \t pass\x01word!"}) {
    // This source returns the 16-character text in one read, the full kPasswordSaltBytes; giving
    // the tool the same text as its salt makes both derivations start from equal input.
    base::FixedRandom salt("SaltFromRandom16");
    auto ours = HashPasswordWithRandom(password, &salt);
    ASSERT_TRUE(ours) << ours.error().Message();
    EXPECT_EQ(salt.Reads(), 1u);
    EXPECT_EQ(*ours, toolHash(password, "SaltFromRandom16"));
    // The expected prefix pins the write parameters and the unpadded salt encoding.
    EXPECT_TRUE(ours->starts_with("$argon2id$v=19$m=32768,t=3,p=1$U2FsdEZyb21SYW5kb20xNg$")) << *ours;
  }
}

TEST(HashPassword, FreshSaltEachTimeAndBothVerify) {
  base::SeededRandom random(7);
  auto a = HashPasswordWithRandom("same password here", &random);
  auto b = HashPasswordWithRandom("same password here", &random);
  ASSERT_TRUE(a && b);
  // Two draws from one seeded source yield different salts, so the texts differ; the
  // trailing-space check shows verification never trims.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPassword(*a, "same password here"));
  EXPECT_TRUE(VerifyPassword(*b, "same password here"));
  EXPECT_FALSE(VerifyPassword(*a, "same password here "));
}

TEST(HashPassword, RefusalsBeforeAndAtTheRandomSource) {
  base::FailingRandom failing;
  auto shortPw = HashPasswordWithRandom("short", &failing);
  ASSERT_FALSE(shortPw);
  EXPECT_EQ(shortPw.error().Message(), "auth: password must contain at least 12 characters");
  // Zero reads from the failing source show the length check runs before any draw.
  EXPECT_EQ(failing.Reads(), 0u);

  auto noSource = HashPasswordWithRandom("long enough password", nullptr);
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().Message(), "auth: password entropy source is nil");

  auto failed = HashPasswordWithRandom("long enough password", &failing);
  ASSERT_FALSE(failed);
  // The random failure keeps its identity through the wrap and gains the salt prefix in its
  // message.
  EXPECT_TRUE(failed.error().Is(base::ErrRandomFailed));
  EXPECT_TRUE(failed.error().Message().starts_with("auth: generate password salt: ")) << failed.error().Message();
}

TEST(VerifyPassword, AcceptsHashesOfOtherParametersWithinBounds) {
  const std::string pw = "a password from elsewhere";
  struct Case {
    const char* name;
    std::string salt;
    ToolRun run;
  };
  // Each case sits on an accepted bound: 8192 KiB, 10 passes, 16 lanes, an 8-byte salt
  // ("saltsalt"), a 64-byte salt, and 16- and 64-byte keys.
  const std::vector<Case> cases = {
      {"our parameters", "SaltFromRandom16", {}},
      {"lowest memory, most passes, most lanes", "saltsalt", {.memoryKiB = 8192, .passes = 10, .lanes = 16}},
      {"one pass, more memory", std::string(64, 's'), {.memoryKiB = 65536, .passes = 1, .lanes = 4}},
      {"shortest key", "abcdefgh12", {.memoryKiB = 8192, .passes = 1, .keyBytes = 16}},
      {"longest key", "abcdefgh12", {.memoryKiB = 8192, .passes = 1, .keyBytes = 64}},
  };
  for (const auto& c : cases) {
    const std::string hash = toolHash(pw, c.salt, c.run);
    EXPECT_TRUE(VerifyPassword(hash, pw)) << c.name << ": " << hash;
    EXPECT_FALSE(VerifyPassword(hash, pw + "x")) << c.name;
  }
}

// A hash in the layout Argon2id texts take, from its parts.
std::string hashText(const std::string& params, const std::string& salt, const std::string& key,
                     const std::string& head = "$argon2id$v=19$") {
  return head + params + "$" + base::encoding::EncodeBase64RawStd(salt) + "$" + base::encoding::EncodeBase64RawStd(key);
}

TEST(VerifyPassword, ParameterTextVariants) {
  const std::string pw = "variant password";
  const std::string salt = "SaltFromRandom16";
  // The key for m=32768, t=3, p=1, taken from the independent tool.
  const std::string reference = toolHash(pw, salt);
  ASSERT_FALSE(reference.empty());
  // The key depends on password, salt and parameter values, not on how the parameter text is
  // spelled, so this one key lets reordered or repeated-name texts verify.
  auto key = base::encoding::DecodeBase64RawStd(reference.substr(reference.rfind('$') + 1));
  ASSERT_TRUE(key);

  struct Case {
    std::string params;
    bool want;
  };
  // Texts that parse to m=32768, t=3, p=1 verify; "m=32768,t=3,p=1,m=1" keeps m=1, below the
  // minimum, and "t=3,t=3" leaves only two names.
  const std::vector<Case> cases = {
      {"m=32768,t=3,p=1", true},       {"t=3,p=1,m=32768", true},   {"p=1,m=32768,t=3", true},
      {"m=1,t=3,p=1,m=32768", true},  // a repeated name keeps its last value
      {"m=032768,t=3,p=1", true},     // leading zeros are still a decimal number
      {"m=32768,t=3,p=1,x=1", false},  {"m=32768,t=3", false},      {"m=32768,t=3,t=3", false},
      {"m=32768,t=3,p=1,m=1", false},  {"m=32768,t=3,p=1,", false}, {"m=32768,t=3,p", false},
      {"m=32768,t=+3,p=1", false},     {"m=32768,t=,p=1", false},   {"m=32768,t=3,p=-1", false},
      {"m=4294967296,t=3,p=1", false}, {"m=32768,t=3 ,p=1", false}, {"M=32768,t=3,p=1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyPassword(hashText(c.params, salt, *key), pw), c.want) << c.params;
  }
}

TEST(VerifyPassword, RefusesTextsOutsideTheBounds) {
  const std::string pw = "bounded password";
  const std::string salt16(16, 's');
  const std::string key32(32, 'k');
  // Each case lies one step past a bound accepted in the test above; the unpadded URL-safe
  // encoding of all-0xff bytes uses characters outside the standard alphabet.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"memory 8191", hashText("m=8191,t=1,p=1", salt16, key32)},
      {"memory 262145", hashText("m=262145,t=1,p=1", salt16, key32)},
      {"no passes", hashText("m=8192,t=0,p=1", salt16, key32)},
      {"11 passes", hashText("m=8192,t=11,p=1", salt16, key32)},
      {"no lanes", hashText("m=8192,t=1,p=0", salt16, key32)},
      {"17 lanes", hashText("m=8192,t=1,p=17", salt16, key32)},
      {"7-byte salt", hashText("m=8192,t=1,p=1", std::string(7, 's'), key32)},
      {"65-byte salt", hashText("m=8192,t=1,p=1", std::string(65, 's'), key32)},
      {"15-byte key", hashText("m=8192,t=1,p=1", salt16, std::string(15, 'k'))},
      {"65-byte key", hashText("m=8192,t=1,p=1", salt16, std::string(65, 'k'))},
      {"argon2i", hashText("m=8192,t=1,p=1", salt16, key32, "$argon2i$v=19$")},
      {"version 16", hashText("m=8192,t=1,p=1", salt16, key32, "$argon2id$v=16$")},
      {"extra field", hashText("m=8192,t=1,p=1", salt16, key32) + "$"},
      {"missing field", "$argon2id$v=19$m=8192,t=1,p=1$" + base::encoding::EncodeBase64RawStd(salt16)},
      {"padded salt", "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHQ=$" + base::encoding::EncodeBase64RawStd(key32)},
      {"URL-safe key", "$argon2id$v=19$m=8192,t=1,p=1$" + base::encoding::EncodeBase64RawStd(salt16) + "$" +
                           base::encoding::EncodeBase64RawURL(std::string(32, '\xff'))},
      {"empty", ""},
      {"plain text", pw},
  };
  for (const auto& [name, hash] : cases) {
    EXPECT_FALSE(VerifyPassword(hash, pw)) << name << ": " << hash;
    // Checking ParseHash as well shows each refusal comes from parsing and not from a key
    // mismatch.
    EXPECT_FALSE(detail::ParseHash(hash)) << name;
  }
}

TEST(VerifyPassword, IndependentArgon2iHashIsRefused) {
  // The tool writes the Argon2i variant here, and the header field alone makes VerifyPassword
  // refuse it.
  const std::string hash = toolHash("some password", "saltsaltsalt", {.variant = "-i"});
  ASSERT_TRUE(hash.starts_with("$argon2i$")) << hash;
  EXPECT_FALSE(VerifyPassword(hash, "some password"));
}

TEST(DummyHash, WellFormedWithTheWrittenParameters) {
  const std::string& dummy = DummyPasswordHash();
  auto p = detail::ParseHash(dummy);
  ASSERT_TRUE(p) << dummy;
  EXPECT_EQ(p->memoryKiB, kPasswordMemoryKiB);
  EXPECT_EQ(p->passes, kPasswordPasses);
  EXPECT_EQ(p->lanes, kPasswordLanes);
  // The dummy salt is 23 bytes, not the 16 that new hashes draw.
  EXPECT_EQ(p->salt.size(), 23u);
  EXPECT_EQ(p->key.size(), kPasswordKeyBytes);
  // The same address on a second call shows the static string is built once.
  EXPECT_EQ(&DummyPasswordHash(), &dummy);  // computed once
  EXPECT_FALSE(VerifyPassword(dummy, "any password at all"));
}

}  // namespace
}  // namespace tavermoss::auth
