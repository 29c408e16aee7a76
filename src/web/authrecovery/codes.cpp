#include "web/authrecovery/codes.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/text/text.h"
#include "web/authrecovery/authrecovery.h"

#include <algorithm>
#include <cstring>

namespace tavermoss::authrecovery {

namespace {

// The domain tag in front of a code's bytes in its digest: 29 ASCII bytes and a zero byte.
// Every stored digest depends on it, so it never changes once codes exist.
constexpr std::string_view kDomainTag("tavermoss account recovery v1\0", 30);
static_assert(kDomainTag.size() == 30);

base::Result<auth::Digest> digestBytes(std::string_view bytes) {
  std::string input(kDomainTag);
  input.append(bytes);
  const std::string sum = TM_TRY(base::crypto::Sha256(input));
  auth::Digest d{};
  std::memcpy(d.data(), sum.data(), d.size());
  return d;
}

// The 26 symbols in groups of 5, 5, 5, 5 and 6.
std::string formatCode(std::string_view symbols) {
  std::string out;
  out.reserve(kCodeLength);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 5 == 0 && i < 25) out.push_back('-');
    out.push_back(symbols[i]);
  }
  return out;
}

}  // namespace

base::Result<CodeSet> GenerateCodeSet(base::Random* random, int count) {
  if (random == nullptr || count < 1 || count > kMaxCodeSet) {
    return base::NewError("authrecovery: invalid code-set request");
  }
  CodeSet set;
  set.Codes.reserve(static_cast<std::size_t>(count));
  set.Digests.reserve(static_cast<std::size_t>(count));
  while (set.Codes.size() < static_cast<std::size_t>(count)) {
    auto bytes = base::Bytes(*random, kCodeBytes);
    if (!bytes) return base::Wrap(bytes.error(), "authrecovery: secure randomness unavailable");
    std::string code = formatCode(base::encoding::EncodeBase32(*bytes));
    const auth::Digest digest = TM_TRY(DigestCode(code));
    if (std::find(set.Digests.begin(), set.Digests.end(), digest) != set.Digests.end()) continue;
    set.Codes.push_back(std::move(code));
    set.Digests.push_back(digest);
  }
  return set;
}

base::Result<auth::Digest> DigestCode(std::string_view code) {
  const std::string_view trimmed = base::text::TrimSpace(code);
  std::string symbols;
  symbols.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const base::text::Rune r = base::text::DecodeRune(trimmed.substr(i));
    if (r.valid && (r.cp == U'-' || base::text::IsWhiteSpace(r.cp))) {
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    // Only ASCII letters change case: a non-ASCII letter whose upper case happens to be
    // ASCII must not stand in for a symbol.
    const char c = trimmed[i];
    symbols.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    ++i;
  }
  auto bytes = base::encoding::DecodeBase32(symbols);
  if (!bytes || bytes->size() != kCodeBytes) return base::Error(ErrRecoveryCodeNotFound);
  return digestBytes(*bytes);
}

}  // namespace tavermoss::authrecovery
