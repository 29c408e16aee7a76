/*
 * Wraps OpenSSL and the Argon2 library behind Result-returning functions: one-shot and incremental
 * SHA-2 digests, HMAC, constant-time comparison and wiping, random bytes, AES-256-GCM sealing and
 * opening, P-256 ECDSA verification, X.509 certificate reading and Argon2id password hashing.
 * Errors built from OpenSSL failures carry its queued reason, and the per-thread error queue is
 * emptied as they are built, so no stale entry reaches a later call. OpenSSL objects are held in
 * unique_ptrs with small deleter structs. Buffers that held secrets or unauthenticated plaintext
 * are cleansed before they are dropped.
 */
#include "base/crypto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace tavermoss::base::crypto {
namespace {

// The text of OpenSSL's most recent error for this thread, and the thread's error queue
// emptied so that no stale entry is blamed on a later call.
std::string takeOpensslReason() {
  // It peeks at the last, most specific entry instead of popping the oldest; the whole queue is
  // cleared below.
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    char buf[256];
    // The _n variant truncates to the buffer and always ends the text with a terminator.
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return reason;
}

// With a code, callers can match the failure by kind; without one it is a plain error that carries
// only the text.
Error opensslError(std::string_view what, const ErrorCode* code = nullptr) {
  std::string text = "crypto: ";
  text.append(what);
  std::string reason = takeOpensslReason();
  if (!reason.empty()) text.append(": ").append(reason);
  if (code != nullptr) return Error::WithCode(*code, std::move(text));
  return Error::New(std::move(text));
}

Error invalidArgument(std::string_view what) {
  return Error::WithCode(ErrInvalidArgument, "crypto: " + std::string(what));
}

// Never a null pointer, even for empty input: some OpenSSL paths read null as "absent".
const unsigned char* bytes(std::string_view s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}
// The mutable overload writes into a string the caller has already sized.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Result<std::string> digest(const EVP_MD* md, std::string_view name, std::string_view data) {
  if (md == nullptr) return opensslError(name);
  // The output is sized from the algorithm, 32 bytes for SHA-256 and 48 for SHA-384, and the
  // written length is checked against it.
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes(data), data.size(), bytes(out), &len, md, nullptr) != 1 || len != out.size()) {
    return opensslError(name);
  }
  return out;
}

// Feeds data to an EVP update function that takes int lengths, in pieces small enough.
template <class Fn>
bool updateInPieces(std::string_view data, Fn&& fn) {
  while (!data.empty()) {
    // Each piece is at most INT_MAX bytes, so the int cast inside fn never overflows; an empty
    // input calls fn zero times.
    size_t n = std::min<size_t>(data.size(), INT_MAX);
    // A false from fn stops at once and leaves the rest unfed.
    if (!fn(data.substr(0, n))) return false;
    data.remove_prefix(n);
  }
  return true;
}

}  // namespace

// ---- digests ----

namespace {

// The digests' implementations, fetched from the provider once. Naming one by EVP_sha256()
// makes OpenSSL look it up again at every use, under a lock all threads share; a page's ETag
// is one such use on every request. Fetched for the life of the process, never freed.
const EVP_MD* sha256() {
  // Function-local statics are initialised once even when first calls arrive together; a failed
  // fetch stays null, and digest and initDigest report that null.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
const EVP_MD* sha384() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  return md;
}

}  // namespace

// A one-shot digest of the whole input, returned as raw bytes.
Result<std::string> Sha256(std::string_view data) { return digest(sha256(), "sha256", data); }
Result<std::string> Sha384(std::string_view data) { return digest(sha384(), "sha384", data); }

void Hasher::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

namespace {

Result<void> initDigest(EVP_MD_CTX* ctx, const EVP_MD* md, std::string_view name) {
  // A null context from a failed allocation is reported the same way as a failed init.
  if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return opensslError(name);
  return Ok();
}

}  // namespace

Result<Hasher> Hasher::NewSha256() {
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx(EVP_MD_CTX_new());
  // From here the context is owned by the Hasher and freed through CtxFree.
  TM_TRY(initDigest(ctx.get(), sha256(), "sha256"));
  return Hasher(std::move(ctx));
}

Result<Hasher> Hasher::NewSha384() {
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx(EVP_MD_CTX_new());
  TM_TRY(initDigest(ctx.get(), sha384(), "sha384"));
  return Hasher(std::move(ctx));
}

Result<void> Hasher::Update(std::string_view data) {
  // A finished or moved-from Hasher has no context, so Update after Finish is refused instead of
  // touching a null context.
  if (!ctx_) return Error::New("crypto: digest already finished");
  // EVP_DigestUpdate takes a size_t length, so unlike the cipher calls it needs no piecing.
  if (EVP_DigestUpdate(ctx_.get(), bytes(data), data.size()) != 1) return opensslError("digest update");
  return Ok();
}

Result<std::string> Hasher::Finish() {
  if (!ctx_) return Error::New("crypto: digest already finished");
  // Taking the context out first leaves the Hasher finished whether or not the final step
  // succeeds, and frees the context when this returns.
  auto ctx = std::move(ctx_);
  std::string out(static_cast<size_t>(EVP_MD_CTX_get_size(ctx.get())), '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), bytes(out), &len) != 1 || len != out.size()) {
    return opensslError("digest final");
  }
  return out;
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key is refused instead of being truncated.
  if (key.size() > INT_MAX) return invalidArgument("HMAC key too long");
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // HMAC returns the output pointer on success and null on failure.
  if (HMAC(sha256(), bytes(key), static_cast<int>(key.size()), bytes(data), data.size(), bytes(out), &len) == nullptr ||
      len != kSha256Size) {
    return opensslError("hmac-sha256");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are compared openly; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  // Empty views may have null data, so equal empty inputs return before CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::string& secret) {
  // Growing to the capacity never reallocates; it makes the spare bytes, which may hold an
  // earlier longer content, part of what is cleansed.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  // clear keeps the capacity, so the cleansed buffer stays with the string.
  secret.clear();
}

// The span's size is unchanged; only its bytes are overwritten.
void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// ---- randomness ----

Result<void> RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes takes an int length: draw large requests in pieces.
  while (!out.empty()) {
    // A 3 GiB request, for example, is drawn as one INT_MAX piece and then the remainder.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      // ERR_get_error pops the oldest entry, unlike takeOpensslReason; the rest are then cleared.
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      std::string text = "crypto: random source failed";
      if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text.append(": ").append(buf);
      }
      return Error::WithCode(ErrRandomSource, std::move(text));
    }
    // subspan moves past the bytes just filled.
    out = out.subspan(n);
  }
  return Ok();
}

// ---- authenticated encryption ----

struct AesGcm::State {
  // The cipher is fetched once per New and used by every seal and open through the shared State.
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher;
  // A copy of the key, cleansed by the destructor when the last owner releases the State.
  std::array<unsigned char, kAesGcmKeySize> key{};
  ~State() { OPENSSL_cleanse(key.data(), key.size()); }
};

namespace {

// A context keyed for one operation; nonce and direction set.
Result<std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>> gcmContext(const EVP_CIPHER* cipher, const unsigned char* key,
                                                                  std::string_view nonce, bool encrypt) {
  // Each operation builds its own cipher context, which it alone uses and then frees.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return opensslError("aes-gcm context", &ErrAeadSetup);
  // The nonce length is the mode's default (12 bytes), so no length parameter is needed.
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key, bytes(nonce), nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key, bytes(nonce), nullptr);
  // ErrAeadSetup marks a failure to set up the cipher, kept apart from a failed authentication.
  if (ok != 1) return opensslError("aes-gcm init", &ErrAeadSetup);
  return ctx;
}

}  // namespace

Result<AesGcm> AesGcm::New(std::string_view key) {
  // Only a key of exactly this size is accepted; other lengths are neither derived nor padded.
  if (key.size() != kAesGcmKeySize) return invalidArgument("AES-256-GCM key must be 32 bytes");
  auto state = std::make_shared<State>();
  state->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!state->cipher) return opensslError("fetch AES-256-GCM");
  std::copy(key.begin(), key.end(), state->key.begin());
  // Key a context once now, so a cipher that cannot be used is reported here and not on
  // the first seal.
  static const std::string zeroNonce(kAesGcmNonceSize, '\0');
  // The trial context is thrown away; only whether it could be built matters.
  TM_TRY(gcmContext(state->cipher.get(), state->key.data(), zeroNonce, true));
  return AesGcm(std::move(state));
}

Result<std::string> AesGcm::Seal(std::string_view nonce, std::string_view plaintext,
                                 std::string_view additionalData) const {
  // The nonce length is checked here because gcmContext passes no length and reads the default
  // nonce size from the pointer.
  if (nonce.size() != kAesGcmNonceSize) return invalidArgument("AES-GCM nonce must be 12 bytes");
  auto ctx = TM_TRY(gcmContext(state_->cipher.get(), state_->key.data(), nonce, true));
  int outl = 0;
  // Additional data goes in with a null output buffer, so it is authenticated but not encrypted,
  // and it must come before the plaintext.
  if (!updateInPieces(additionalData, [&](std::string_view p) {
        return EVP_EncryptUpdate(ctx.get(), nullptr, &outl, bytes(p), static_cast<int>(p.size())) == 1;
      })) {
    return opensslError("aes-gcm additional data");
  }
  // GCM gives one ciphertext byte per plaintext byte, and the tag follows, so the output is the
  // plaintext size plus kAesGcmTagSize.
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  size_t written = 0;
  if (!updateInPieces(plaintext, [&](std::string_view p) {
        if (EVP_EncryptUpdate(ctx.get(), bytes(out) + written, &outl, bytes(p), static_cast<int>(p.size())) != 1) {
          return false;
        }
        written += static_cast<size_t>(outl);
        return true;
      })) {
    return opensslError("aes-gcm encrypt");
  }
  // Final completes the tag computation; any bytes it writes are counted before the length check.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &outl) != 1) return opensslError("aes-gcm encrypt");
  written += static_cast<size_t>(outl);
  if (written != plaintext.size()) return Error::New("crypto: aes-gcm encrypt: short output");
  // The tag is read into the tail of the same buffer, right after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAesGcmTagSize), bytes(out) + written) !=
      1) {
    return opensslError("aes-gcm tag");
  }
  return out;
}

Result<std::string> AesGcm::Open(std::string_view nonce, std::string_view sealed,
                                 std::string_view additionalData) const {
  if (nonce.size() != kAesGcmNonceSize) return invalidArgument("AES-GCM nonce must be 12 bytes");
  // Input too short to hold a tag cannot be authentic, so it fails as an authentication failure,
  // not as a bad argument.
  if (sealed.size() < kAesGcmTagSize) return ErrAuthenticationFailed;
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kAesGcmTagSize);
  // The tag is copied because the set-tag control takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));

  auto ctx = TM_TRY(gcmContext(state_->cipher.get(), state_->key.data(), nonce, false));
  int outl = 0;
  if (!updateInPieces(additionalData, [&](std::string_view p) {
        return EVP_DecryptUpdate(ctx.get(), nullptr, &outl, bytes(p), static_cast<int>(p.size())) == 1;
      })) {
    return opensslError("aes-gcm additional data");
  }
  std::string out(ciphertext.size(), '\0');
  size_t written = 0;
  if (!updateInPieces(ciphertext, [&](std::string_view p) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(out) + written, &outl, bytes(p), static_cast<int>(p.size())) != 1) {
          return false;
        }
        written += static_cast<size_t>(outl);
        return true;
      })) {
    // Partial plaintext from a failed update is cleansed before the error goes back.
    OPENSSL_cleanse(out.data(), out.size());
    return opensslError("aes-gcm decrypt");
  }
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return opensslError("aes-gcm tag");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &outl) != 1) {
    // Unauthenticated clear bytes must never leave this function.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    // The OpenSSL reason is dropped, so callers learn only that authentication failed.
    return ErrAuthenticationFailed;
  }
  // An empty ciphertext with a valid tag opens to an empty string.
  return out;
}

// ---- signatures ----

namespace {

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> p256Key(std::string_view x, std::string_view y) {
  // Both coordinates must be exactly kP256CoordinateSize bytes, so the caller must keep any
  // leading zero bytes.
  if (x.size() != kP256CoordinateSize || y.size() != kP256CoordinateSize) {
    return Error::WithCode(ErrInvalidPublicKey, "crypto: invalid public key: P-256 coordinates must be 32 bytes");
  }
  // The uncompressed SEC 1 form: 0x04 || x || y.
  std::string point;
  point.reserve(1 + 2 * kP256CoordinateSize);
  point.push_back('\x04');
  point.append(x).append(y);
  // The parameter builder takes a non-const char pointer, so the group name lives in a local
  // array; a size of 0 makes OpenSSL take its length from the terminator.
  char group[] = "prime256v1";
  // The params point into point and group, so both must outlive the fromdata call below.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return opensslError("ec key context");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // Import decodes the point and refuses one that is not on the curve.
    return opensslError("invalid public key", &ErrInvalidPublicKey);
  }
  // From here the key is owned and freed on every return path.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  // An explicit check as well, so the guarantee does not rest on the importer alone: the
  // point is on the curve, not at infinity, and of the group's order.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return opensslError("ec key check context");
  if (EVP_PKEY_public_check(check.get()) != 1) return opensslError("invalid public key", &ErrInvalidPublicKey);
  return key;
}

}  // namespace

Result<void> CheckP256PublicKey(std::string_view x, std::string_view y) {
  // The built key is thrown away; only whether it could be built and checked matters.
  TM_TRY(p256Key(x, y));
  return Ok();
}

Result<void> VerifyEcdsaP256Sha256(std::string_view x, std::string_view y, std::string_view message,
                                   std::string_view derSignature) {
  auto key = TM_TRY(p256Key(x, y));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return opensslError("ecdsa context");
  // The digest is named by string, so the message is hashed inside the verify call.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
    return opensslError("ecdsa verify init");
  }
  // 1 is a valid signature; 0 a mismatch; a negative value a signature that is not
  // canonical DER. Only the first is acceptable.
  int rc = EVP_DigestVerify(ctx.get(), bytes(derSignature), derSignature.size(), bytes(message), message.size());
  // A mismatch may queue errors; they are cleared so that no later call is blamed for them.
  ERR_clear_error();
  // A mismatch and a malformed signature both become ErrInvalidSignature, with no reason attached.
  if (rc != 1) return ErrInvalidSignature;
  return Ok();
}

// ---- X.509 certificates ----

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  // An ASN1 string may hold NUL bytes, so its length is taken explicitly instead of reading up to
  // a terminator.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The first subject entry with this NID, or nullopt.
std::optional<std::string> subjectEntry(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return std::nullopt;
  // A start of -1 searches from the beginning, so the first matching entry is found.
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return std::nullopt;
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  if (s == nullptr) return std::nullopt;
  return asn1Text(s);
}

// A P-256 coordinate as 32 big-endian bytes; empty when it cannot be read.
std::string coordinate(const EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return {};
  std::unique_ptr<BIGNUM, BNFree> bn(raw);
  std::string out(kP256CoordinateSize, '\0');
  // Padding to the full width keeps leading zeros, so a small coordinate still fills
  // kP256CoordinateSize bytes.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0) return {};
  return out;
}

}  // namespace

Result<Certificate> ReadCertificate(std::string_view der) {
  // OpenSSL keeps failures in a per-thread queue: none may be left for the next caller.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  const unsigned char* p = bytes(der);
  // d2i_X509 moves p past the bytes it consumed.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error::WithCode(ErrInvalidCertificate, "crypto: certificate does not decode");

  Certificate out;
  // Size counts the bytes the certificate consumed, which is fewer than der holds when trailing
  // data follows.
  out.Size = static_cast<size_t>(p - bytes(der));
  // X509_get_version is zero-based, so a v3 certificate reads 2 and is stored as 3.
  out.Version = X509_get_version(cert.get()) + 1;
  const uint32_t flags = X509_get_extension_flags(cert.get());
  // EXFLAG_INVALID is set when OpenSSL could not parse the extensions; EXFLAG_CA is set when the
  // certificate is marked as a CA.
  out.InvalidExtensions = (flags & EXFLAG_INVALID) != 0;
  out.CA = (flags & EXFLAG_CA) != 0;
  out.Country = subjectEntry(cert.get(), NID_countryName);
  out.Organization = subjectEntry(cert.get(), NID_organizationName);
  out.OrganizationalUnit = subjectEntry(cert.get(), NID_organizationalUnitName);
  out.CommonName = subjectEntry(cert.get(), NID_commonName);

  for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    std::array<char, 128> oid{};
    // The final 1 asks for the dotted numeric form and never a short name.
    const int n = OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), X509_EXTENSION_get_object(ext), 1);
    if (n <= 0 || static_cast<size_t>(n) >= oid.size()) continue;  // no dotted form fits: not one anyone asks for
    out.Extensions.push_back({.OID = std::string(oid.data(), static_cast<size_t>(n)),
                              .Critical = X509_EXTENSION_get_critical(ext) != 0,
                              .Value = asn1Text(X509_EXTENSION_get_data(ext))});
  }

  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // Only EC keys fill the key fields.
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    out.KeyIsEC = true;
    std::array<char, 64> group{};
    size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &groupLength) ==
        1) {
      out.KeyCurve.assign(group.data(), groupLength);
    }
    // Coordinates are taken only for P-256; other curves keep just their group name.
    if (out.KeyCurve == SN_X9_62_prime256v1) {
      out.KeyX = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
      out.KeyY = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
      // Both coordinates are kept or neither is, so a half-read key leaves both empty.
      if (out.KeyX.empty() || out.KeyY.empty()) {
        out.KeyX.clear();
        out.KeyY.clear();
      }
    }
  }
  return out;
}

// ---- password hashing ----

Result<std::string> Argon2id(std::string_view password, std::string_view salt, uint32_t time, uint32_t memoryKiB,
                             uint8_t threads, uint32_t keyLen) {
  // The bounds follow the Argon2 library's own minimums and are checked here so that failures
  // carry ErrInvalidArgument.
  if (time < ARGON2_MIN_TIME) return invalidArgument("argon2id: time must be at least 1");
  if (threads < ARGON2_MIN_THREADS) return invalidArgument("argon2id: threads must be at least 1");
  // 8 * threads is computed in 64 bits; with 4 threads, at least 32 KiB is required.
  if (static_cast<uint64_t>(memoryKiB) < 8ULL * threads) {
    return invalidArgument("argon2id: memory must be at least 8 KiB per thread");
  }
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return invalidArgument("argon2id: salt must be at least 8 bytes");
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) return invalidArgument("argon2id: salt too long");
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return invalidArgument("argon2id: password too long");
  if (keyLen < ARGON2_MIN_OUTLEN) return invalidArgument("argon2id: key length must be at least 4 bytes");

  std::string out(keyLen, '\0');
  // The output is the raw keyLen-byte hash, not the encoded string form that carries the
  // parameters and salt.
  int rc = argon2id_hash_raw(time, memoryKiB, threads, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  if (rc != ARGON2_OK) {
    // A partial hash is cleansed before the error is returned.
    OPENSSL_cleanse(out.data(), out.size());
    const char* msg = argon2_error_message(rc);
    std::string text = "crypto: argon2id: ";
    text.append(msg != nullptr ? msg : "unknown error");
    return Error::New(std::move(text));
  }
  return out;
}

}  // namespace tavermoss::base::crypto
