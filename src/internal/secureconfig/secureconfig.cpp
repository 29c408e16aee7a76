#include "internal/secureconfig/secureconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

namespace tavermoss::secureconfig {
namespace {

// The head of the associated data. Part of every sealed value: never change it.
constexpr std::string_view kAdditionalDataTag = "tavermoss secure-setting v1";

const char* const kNotCleanAbsolute = "secureconfig: key path must be clean and absolute";
const char* const kNotPrivateRegular =
    "secureconfig: key must be a regular non-symlink file inaccessible to other users";
const char* const kBadKeyFileSize = "secureconfig: key file must contain exactly 32 bytes";
const char* const kBadParent = "secureconfig: key parent must be an existing non-symlink directory";
const char* const kInvalidSealInput = "secureconfig: invalid seal input";
const char* const kInvalidSealedValue = "secureconfig: invalid sealed value";
const char* const kAuthenticationFailed = "secureconfig: sealed value authentication failed";
const char* const kInvalidPlaintextSize = "secureconfig: invalid plaintext size";

base::Error fresh(const char* text) { return base::Error::New(text); }

// An operating-system failure as "<op> <path>: <reason>".
base::Error osError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::error_code(err, std::generic_category()).message());
  return base::Error::New(std::move(text));
}

// Non-empty, absolute and already in its cleaned form: no empty, "." or ".." element and no
// trailing slash (the root alone excepted).
bool cleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// A path for the system calls; a NUL byte would silently cut it short, so it is refused as
// the kernel refuses an invalid argument.
bool systemPath(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  return true;
}

// The key file's type and permission rule: a regular file granting nothing to other users.
// The owner's and the group's permissions are not judged.
bool privateRegular(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IRWXO) == 0; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; the descriptor is gone either way.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The directory part and the last element of a clean absolute path.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return {dir, path.substr(slash + 1)};
}

// Best effort to make the new directory entry durable as well. The key's bytes are already
// synced; a directory that cannot be read, or a file system that does not sync directories,
// leaves only the name's durability to the file system, which is no reason to fail.
void syncDirectory(int dirPathFd) {
  int raw = ::openat(dirPathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  Fd dir(raw);
  (void)::fsync(dir.get());
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameSize) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string AdditionalData(std::string_view name) {
  std::string ad(kAdditionalDataTag);
  ad.push_back('\0');
  ad.append(name);
  return ad;
}

base::Result<Sealer> New(std::string_view key, base::Random& random) {
  if (key.size() != kKeySize) return fresh("secureconfig: key must be exactly 32 bytes");
  auto aead = base::crypto::AesGcm::New(key);
  if (!aead) {
    if (aead.error().Is(base::crypto::ErrAeadSetup)) return base::Wrap(aead.error(), "secureconfig: initialize AEAD");
    return base::Wrap(aead.error(), "secureconfig: initialize cipher");
  }
  return Sealer(std::move(*aead), random);
}

base::Result<Sealer> Load(std::string_view path, base::Random& random) {
  if (!cleanAbsolute(path)) return fresh(kNotCleanAbsolute);
  std::string p;
  if (!systemPath(path, p)) return base::Wrap(osError("lstat", path, EINVAL), "secureconfig: inspect key");

  // The first look, without following a final symbolic link, gives the precise answer for a
  // missing file, a link, another kind of file or too open permissions.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::Wrap(osError("lstat", path, errno), "secureconfig: inspect key");
  if (!privateRegular(st)) return fresh(kNotPrivateRegular);

  // The decision rests on the opened descriptor itself: the name may have been replaced
  // since the look above. O_NOFOLLOW refuses a link put in its place; O_NONBLOCK keeps a
  // FIFO put in its place from blocking the open (it is then refused by the check below).
  int raw = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ELOOP) return fresh(kNotPrivateRegular);
    return base::Wrap(osError("open", path, errno), "secureconfig: open key");
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return base::Wrap(osError("fstat", path, errno), "secureconfig: inspect key");
  if (!privateRegular(st)) return fresh(kNotPrivateRegular);
  if (st.st_size != static_cast<off_t>(kKeySize)) return fresh(kBadKeyFileSize);

  // Read up to one byte more than a key: the file must end right after the 32nd byte.
  unsigned char buf[kKeySize + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::crypto::Wipe(std::span<uint8_t>(buf));
      return fresh(kBadKeyFileSize);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kKeySize) {
    base::crypto::Wipe(std::span<uint8_t>(buf));
    return fresh(kBadKeyFileSize);
  }
  auto sealer = New(std::string_view(reinterpret_cast<const char*>(buf), kKeySize), random);
  base::crypto::Wipe(std::span<uint8_t>(buf));
  return sealer;
}

base::Result<void> GenerateFile(std::string_view path, base::Random& random) {
  if (!cleanAbsolute(path)) return fresh(kNotCleanAbsolute);
  std::string p;
  if (!systemPath(path, p)) return base::Wrap(osError("open", path, EINVAL), "secureconfig: create key");
  const auto parts = splitPath(p);
  const std::string& dir = parts.first;
  const std::string& name = parts.second;

  // Hold the parent directory (refusing a symbolic link) and create the file relative to it,
  // so the directory checked is the directory written to. O_PATH needs no read permission
  // on the directory, only what creating a file in it needs anyway.
  int dirRaw = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirRaw < 0) return fresh(kBadParent);
  Fd dirFd(dirRaw);
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fresh(kBadParent);

  // Exclusive creation: an existing file, or a symbolic link of that name, is never opened.
  int raw = ::openat(dirFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return base::Wrap(osError("open", path, errno), "secureconfig: create key");
  Fd fd(raw);

  // From here on every failure removes the new file, so no partial key is left behind.
  auto fail = [&](base::Error err) -> base::Result<void> {
    if (fd.get() >= 0) fd.Close();
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return err;
  };

  std::string key(kKeySize, '\0');
  auto drawn = random.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key.data()), key.size()));
  if (!drawn) {
    base::crypto::Wipe(key);
    return fail(base::Wrap(drawn.error(), "secureconfig: generate key"));
  }
  size_t written = 0;
  while (written < key.size()) {
    ssize_t n = ::write(fd.get(), key.data() + written, key.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      base::crypto::Wipe(key);
      return fail(base::Wrap(osError("write", path, err), "secureconfig: write key"));
    }
    written += static_cast<size_t>(n);
  }
  base::crypto::Wipe(key);

  if (::fsync(fd.get()) != 0) return fail(base::Wrap(osError("fsync", path, errno), "secureconfig: sync key"));
  if (fd.Close() != 0) return fail(base::Wrap(osError("close", path, errno), "secureconfig: close key"));
  syncDirectory(dirFd.get());
  return base::Ok();
}

base::Result<SealedValue> Sealer::Seal(std::string_view name, std::string_view clear) const {
  // Refused before any random byte is drawn.
  if (!aead_ || random_ == nullptr || !ValidName(name) || clear.empty() || clear.size() > kMaxClearSize) {
    return fresh(kInvalidSealInput);
  }
  SealedValue out;
  auto nonce = base::Bytes(*random_, kNonceSize);
  if (!nonce) return base::Wrap(nonce.error(), "secureconfig: generate nonce");
  out.Nonce = std::move(*nonce);
  auto ciphertext = aead_->Seal(out.Nonce, clear, AdditionalData(name));
  if (!ciphertext) return base::Wrap(ciphertext.error(), "secureconfig: seal value");
  out.Ciphertext = std::move(*ciphertext);
  return out;
}

base::Result<std::string> Sealer::Open(std::string_view name, std::string_view nonce,
                                       std::string_view ciphertext) const {
  if (!aead_ || !ValidName(name) || nonce.size() != kNonceSize || ciphertext.empty() ||
      ciphertext.size() > kMaxCiphertextSize) {
    return fresh(kInvalidSealedValue);
  }
  // Whatever the reason it does not open (wrong key, wrong name, a changed byte, a value
  // shorter than the tag), the caller learns only that it did not authenticate.
  auto clear = aead_->Open(nonce, ciphertext, AdditionalData(name));
  if (!clear) return fresh(kAuthenticationFailed);
  if (clear->empty() || clear->size() > kMaxClearSize) {
    base::crypto::Wipe(*clear);
    return fresh(kInvalidPlaintextSize);
  }
  return std::move(*clear);
}

}  // namespace tavermoss::secureconfig
