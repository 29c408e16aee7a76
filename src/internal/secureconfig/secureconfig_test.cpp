/*
 * Tests for the key-file functions, New, and a Sealer's Seal and Open, pinning the exact error
 * texts that callers see. KeyFileTest gives each test a fresh temporary directory and writes key
 * files into it with an exact mode. The Sealer tests pass in controlled random sources: the
 * default one, FixedRandom for known bytes, FailingRandom for a failing draw, and SeededRandom,
 * whose read count is checked. Most expected messages are a wrap prefix, ": ", then the inner
 * error text, for example "secureconfig: inspect key: lstat <path>: No such file or directory".
 */
#include "internal/secureconfig/secureconfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tavermoss::secureconfig {
namespace {

namespace fs = std::filesystem;

// Thirty-two printable bytes, exactly kKeySize, so New and Load accept it and file contents can be
// compared with it directly.
const std::string kKey = std::string("0123456789abcdef0123456789ABCDEF");

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so tmpl then names
    // it; a null result stops the test before dir_ is used.
    std::string tmpl = (fs::temp_directory_path() / "secureconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes every key, link, FIFO and subdirectory a test left, so tests never see each other's
  // files.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream creates the file with a umask-dependent mode; the chmod then sets exactly the
  // requested mode. Reusing a name truncates the old file and resets its mode, which the
  // permission loops rely on.
  std::string writeKey(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  std::string dir_;
};

// ---- Load ----

TEST_F(KeyFileTest, LoadsAPrivateKeyFileAndOpensWhatItsKeySealed) {
  std::string p = writeKey("key", kKey);
  auto loaded = Load(p);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto direct = New(kKey).value();
  auto sealed = direct.Seal("stripe.credentials.test", "secret").value();
  EXPECT_EQ(loaded->Open("stripe.credentials.test", sealed.Nonce, sealed.Ciphertext).value(), "secret");
}

TEST_F(KeyFileTest, OnlyTheOtherUsersPermissionsAreJudged) {
  // Every mode here has the other-users bits at zero and loads, even 0670, which gives the group
  // everything.
  for (mode_t mode : {0600, 0400, 0640, 0660, 0670, 0700}) {
    auto r = Load(writeKey("key", kKey, mode));
    EXPECT_TRUE(r) << std::oct << mode << ": " << r.error().Message();
  }
  // Any single other-user bit (read, write or execute) is refused by the lstat check in Load,
  // before the file is opened.
  for (mode_t mode : {0604, 0602, 0601, 0644, 0666}) {
    auto r = Load(writeKey("key", kKey, mode));
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_EQ(r.error().Message(), "secureconfig: key must be a regular non-symlink file inaccessible to other users");
  }
}

TEST_F(KeyFileTest, RefusesContentThatIsNotExactlyThirtyTwoBytes) {
  // Empty, 31 bytes, 33 bytes, a key with a trailing newline, and 4096 bytes all fail the st_size
  // check on the opened descriptor, so the read loop is never reached.
  for (const std::string& content :
       {std::string(), kKey.substr(0, 31), kKey + "x", kKey + "\n", std::string(4096, 'k')}) {
    auto r = Load(writeKey("key", content));
    ASSERT_FALSE(r) << content.size();
    EXPECT_EQ(r.error().Message(), "secureconfig: key file must contain exactly 32 bytes");
  }
}

TEST_F(KeyFileTest, RefusesWhatIsNotARegularFile) {
  std::string target = writeKey("real", kKey);
  // The link, the directory and the FIFO each fail privateRegular on the lstat result. The FIFO is
  // refused before any open, so the test cannot block.
  ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "dir", "fifo"}) {
    auto r = Load(path(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "secureconfig: key must be a regular non-symlink file inaccessible to other users")
        << name;
  }
  // The link's target itself is fine.
  EXPECT_TRUE(Load(target));
}

TEST_F(KeyFileTest, MissingFileIsAnInspectionFailure) {
  auto r = Load(path("absent"));
  ASSERT_FALSE(r);
  // lstat fails with ENOENT; the reason text comes from std::generic_category, as osError builds
  // it.
  EXPECT_EQ(r.error().Message(), "secureconfig: inspect key: lstat " + path("absent") + ": No such file or directory");

  // A component that is not a directory.
  std::string file = writeKey("file", kKey);
  // Here lstat fails because a path element is a regular file. Only the prefix is checked, not the
  // reason text.
  r = Load(file + "/key");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("secureconfig: inspect key: ")) << r.error().Message();
}

TEST_F(KeyFileTest, PathsMustBeCleanAndAbsolute) {
  writeKey("key", kKey);
  // Each path fails cleanAbsolute before the file system is touched: "//" gives an empty element,
  // a trailing slash gives an empty last element, and "." and ".." are refused even where they
  // would resolve to the key.
  const std::vector<std::string> paths = {"",
                                          "key",
                                          "./key",
                                          dir_ + "/./key",
                                          dir_ + "//key",
                                          dir_ + "/../" + fs::path(dir_).filename().string() + "/key",
                                          dir_ + "/key/",
                                          dir_ + "/key/.",
                                          dir_ + "/.."};
  for (const auto& p : paths) {
    auto loaded = Load(p);
    ASSERT_FALSE(loaded) << p;
    EXPECT_EQ(loaded.error().Message(), "secureconfig: key path must be clean and absolute") << p;
    auto generated = GenerateFile(p);
    ASSERT_FALSE(generated) << p;
    EXPECT_EQ(generated.error().Message(), "secureconfig: key path must be clean and absolute") << p;
  }
}

TEST_F(KeyFileTest, PathWithANulByteIsNotCutShort) {
  std::string p = writeKey("key", kKey);
  // The NUL passes cleanAbsolute but is refused by systemPath as EINVAL. The prefix before it
  // names a real key, so a path cut short at the NUL would have loaded.
  auto r = Load(p + std::string(1, '\0') + "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("secureconfig: inspect key: ")) << r.error().Message();
  auto g = GenerateFile(path("new") + std::string(1, '\0'));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Message().starts_with("secureconfig: create key: ")) << g.error().Message();
  // No file appears at the name the path would have been cut to.
  EXPECT_FALSE(fs::exists(path("new")));
}

// ---- GenerateFile ----

TEST_F(KeyFileTest, GeneratesAPrivateThirtyTwoByteKeyThatLoads) {
  std::string p = path("sealing.key");
  auto r = GenerateFile(p);
  ASSERT_TRUE(r) << r.error().Message();
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 32);
  // umask can only be read by setting it, so it is set to 0 and restored. The created mode is 0600
  // with the umask bits cleared, because open applies the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);
  auto sealer = Load(p);
  ASSERT_TRUE(sealer) << sealer.error().Message();

  // Two generated keys differ.
  ASSERT_TRUE(GenerateFile(path("second.key")));
  // Both keys come from the default random source, so their 32 bytes are expected to differ.
  EXPECT_NE(readFile(p), readFile(path("second.key")));
}

TEST_F(KeyFileTest, KeyBytesComeFromTheGivenRandomSource) {
  // The file must hold exactly the bytes the given source supplied, written in one piece.
  base::FixedRandom random(kKey);
  ASSERT_TRUE(GenerateFile(path("key"), random));
  EXPECT_EQ(readFile(path("key")), kKey);
}

TEST_F(KeyFileTest, NeverTouchesAnExistingFileOrLink) {
  std::string existing = writeKey("key", "old content", 0644);
  // O_EXCL makes openat fail with EEXIST, and the old content is left as it was.
  auto r = GenerateFile(existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secureconfig: create key: open " + existing + ": File exists");
  EXPECT_EQ(readFile(existing), "old content");

  // A dangling link must not lead to a file being created at its target.
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  // O_CREAT with O_EXCL refuses a name that is a symbolic link, even a dangling one, so nothing is
  // created at the link's target.
  r = GenerateFile(path("link"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("secureconfig: create key: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(path("target")));
}

TEST_F(KeyFileTest, ParentMustBeAnExistingDirectoryNotALink) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("linked").c_str()), 0);
  writeKey("file", "x");
  // A missing parent, a parent that is a link to a real directory, and a parent that is a regular
  // file each fail either the O_NOFOLLOW/O_DIRECTORY open or the S_ISDIR check on the held
  // descriptor, with one message for all three.
  for (const std::string& p : {path("missing/key"), path("linked/key"), path("file/key")}) {
    auto r = GenerateFile(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "secureconfig: key parent must be an existing non-symlink directory") << p;
  }
  // The link was not followed into the real directory.
  EXPECT_FALSE(fs::exists(path("real/key")));
}

TEST_F(KeyFileTest, RandomFailureLeavesNoFileBehind) {
  base::FailingRandom random;
  auto r = GenerateFile(path("key"), random);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secureconfig: generate key: random: source failed");
  // The file was created before the draw failed, so the fail path's unlinkat is what removes it;
  // symlink_status catches an entry of any kind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("key"))));
}

TEST_F(KeyFileTest, ConcurrentCreationsOfOnePathHaveOneWinner) {
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  // Four threads race to create one path. O_EXCL lets exactly one openat succeed, and the others
  // fail before their cleanup is set up, so they never unlink the winner's file.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (GenerateFile(path("key"))) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_TRUE(Load(path("key")));
}

// ---- New ----

TEST(SecureConfigNew, KeyMustBeExactlyThirtyTwoBytes) {
  // Each wrong length is refused by the size check, before any cipher is set up.
  for (size_t n : {size_t{0}, size_t{16}, size_t{31}, size_t{33}}) {
    auto r = New(std::string(n, 'k'));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Message(), "secureconfig: key must be exactly 32 bytes");
  }
  EXPECT_TRUE(New(kKey));
}

// ---- Seal and Open ----

TEST(Sealer, RoundTripsWithAFreshNonceEachTime) {
  auto sealer = New(kKey).value();
  // The clear text is 53 bytes, so each ciphertext is 53 + 16 = 69 bytes. Two seals differ in both
  // nonce and ciphertext.
  const std::string clear = "{\"secret_key\":\"sk_test_x\",\"webhook_secret\":\"whsec_y\"}";
  auto a = sealer.Seal("stripe.credentials.test", clear).value();
  auto b = sealer.Seal("stripe.credentials.test", clear).value();
  EXPECT_EQ(a.Nonce.size(), 12u);
  EXPECT_EQ(a.Ciphertext.size(), clear.size() + 16);
  EXPECT_NE(a.Nonce, b.Nonce);
  EXPECT_NE(a.Ciphertext, b.Ciphertext);
  EXPECT_EQ(sealer.Open("stripe.credentials.test", a.Nonce, a.Ciphertext).value(), clear);
  EXPECT_EQ(sealer.Open("stripe.credentials.test", b.Nonce, b.Ciphertext).value(), clear);
}

// The length 31 keeps the embedded NUL: the 27-byte tag, the zero byte, then the 3 bytes of "a.b".
TEST(Sealer, SealedFormIsAesGcmOverTheNameBoundAdditionalData) {
  // The associated data is part of every stored value: pin its exact bytes.
  EXPECT_EQ(AdditionalData("a.b"), std::string("tavermoss secure-setting v1\0a.b", 31));

  // A fixed 12-byte nonce makes the output reproducible, so it can be compared with a separate
  // plain AES-GCM seal over the same associated data.
  base::FixedRandom random("NNNNNNNNNNNN");
  auto sealer = New(kKey, random).value();
  auto sealed = sealer.Seal("name", "clear bytes").value();
  EXPECT_EQ(sealed.Nonce, "NNNNNNNNNNNN");
  auto aead = base::crypto::AesGcm::New(kKey).value();
  EXPECT_EQ(sealed.Ciphertext, aead.Seal("NNNNNNNNNNNN", "clear bytes", AdditionalData("name")).value());
}

TEST(Sealer, AnythingChangedFailsAuthentication) {
  auto sealer = New(kKey).value();
  auto other = New(std::string(32, 'z')).value();
  const auto v = sealer.Seal("stripe.credentials.live", "payload").value();
  const std::string authFailed = "secureconfig: sealed value authentication failed";

  // A wrong name and a wrong key both give only the generic authentication failure.
  EXPECT_EQ(sealer.Open("stripe.credentials.test", v.Nonce, v.Ciphertext).error().Message(), authFailed);
  EXPECT_EQ(other.Open("stripe.credentials.live", v.Nonce, v.Ciphertext).error().Message(), authFailed);
  for (size_t i = 0; i < v.Nonce.size(); ++i) {
    std::string n = v.Nonce;
    n[i] ^= 0x01;
    EXPECT_EQ(sealer.Open("stripe.credentials.live", n, v.Ciphertext).error().Message(), authFailed) << i;
  }
  // Each byte is changed in turn, including the trailing 16 tag bytes.
  for (size_t i = 0; i < v.Ciphertext.size(); ++i) {
    std::string c = v.Ciphertext;
    c[i] = static_cast<char>(c[i] ^ 0x80);
    EXPECT_EQ(sealer.Open("stripe.credentials.live", v.Nonce, c).error().Message(), authFailed) << i;
  }
  // Shorter than the tag: within the accepted sizes, so an authentication failure.
  for (size_t n : {size_t{1}, size_t{15}}) {
    // Lengths 1 and 15 pass Open's size checks (at least 1, at most 32784) but are shorter than
    // the 16-byte tag.
    EXPECT_EQ(sealer.Open("stripe.credentials.live", v.Nonce, v.Ciphertext.substr(0, n)).error().Message(), authFailed);
  }
}

TEST(Sealer, RefusesBadSealInputBeforeDrawingRandomBytes) {
  base::SeededRandom random;
  auto sealer = New(kKey, random).value();
  // The cases cover an empty clear text, 32769 > kMaxClearSize, an empty name, an upper-case
  // letter, a space, UTF-8 bytes outside a-z, a slash, and 129 characters.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"name", ""},        {"name", std::string(32769, 'x')},
      {"", "x"},           {"Name", "x"},
      {"has space", "x"},  {"caf\xc3\xa9", "x"},
      {"slash/name", "x"}, {std::string(129, 'a'), "x"},
  };
  for (const auto& [name, clear] : refused) {
    auto r = sealer.Seal(name, clear);
    ASSERT_FALSE(r) << name << " / " << clear.size();
    EXPECT_EQ(r.error().Message(), "secureconfig: invalid seal input");
  }
  // SeededRandom counts reads. Zero reads shows every refusal came before the nonce was drawn.
  EXPECT_EQ(random.Reads(), 0u);

  // These are the accepted edges: a 128-character name, every allowed punctuation mark and digit
  // bound, a one-character name, and exactly 32768 clear bytes.
  for (const std::string& name : {std::string(128, 'a'), std::string("._-09az"), std::string("-")}) {
    auto r = sealer.Seal(name, std::string(32768, 'x'));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(sealer.Open(name, r->Nonce, r->Ciphertext).value().size(), 32768u);
  }
}

TEST(Sealer, NonceFailureIsReported) {
  base::FailingRandom random;
  auto sealer = New(kKey, random).value();
  auto r = sealer.Seal("name", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secureconfig: generate nonce: random: source failed");
}

TEST(Sealer, RefusesMalformedSealedValuesWithoutTryingThem) {
  auto sealer = New(kKey).value();
  const auto v = sealer.Seal("name", "payload").value();
  struct Case {
    const char* what;
    std::string name, nonce, ciphertext;
  };
  // 32785 is kMaxCiphertextSize (32768 + 16) plus one. All six cases are refused by the input
  // checks, before aead_->Open runs.
  const std::vector<Case> cases = {
      {"11-byte nonce", "name", v.Nonce.substr(0, 11), v.Ciphertext},
      {"13-byte nonce", "name", v.Nonce + "x", v.Ciphertext},
      {"empty ciphertext", "name", v.Nonce, ""},
      {"ciphertext too long", "name", v.Nonce, std::string(32785, 'c')},
      {"invalid name", "Name", v.Nonce, v.Ciphertext},
      {"empty name", "", v.Nonce, v.Ciphertext},
  };
  for (const auto& c : cases) {
    auto r = sealer.Open(c.name, c.nonce, c.ciphertext);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), "secureconfig: invalid sealed value") << c.what;
  }
}

TEST(Sealer, AuthenticEmptyValueIsStillRefused) {
  // Only a holder of the key could make this, but an empty setting is never valid.
  auto aead = base::crypto::AesGcm::New(kKey).value();
  const std::string nonce(12, 'n');
  // Sealing an empty clear text yields only the 16-byte tag. That passes Open's size checks and
  // authenticates, and is then refused by the plaintext size check.
  auto sealed = aead.Seal(nonce, "", AdditionalData("name")).value();
  auto r = New(kKey).value().Open("name", nonce, sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secureconfig: invalid plaintext size");
}

TEST(Sealer, WithoutACipherRefusesEverything) {
  Sealer empty;
  auto s = empty.Seal("name", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "secureconfig: invalid seal input");
  // The nonce and ciphertext sizes are valid, so the refusal comes only from the missing cipher.
  auto o = empty.Open("name", std::string(12, 'n'), std::string(20, 'c'));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "secureconfig: invalid sealed value");
}

TEST(Sealer, SharedAcrossThreads) {
  auto sealer = New(kKey).value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads run 50 seal-and-open rounds each on one shared Sealer, each with its own setting
  // name; any mismatch or failed seal counts as a failure.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string name = "setting-" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        std::string clear = name + ":" + std::to_string(i);
        auto v = sealer.Seal(name, clear);
        if (!v || sealer.Open(name, v->Nonce, v->Ciphertext).value() != clear) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavermoss::secureconfig
