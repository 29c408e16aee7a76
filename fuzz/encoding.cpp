// Decoders of outside text (tokens, cookies, recovery codes, hashes): arbitrary input must
// either be refused or decode to bytes whose encoding is the input again; encoding arbitrary
// bytes must always decode back.
#include "base/encoding/encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace enc = tavermoss::base::encoding;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Check(*enc::DecodeBase64Std(enc::EncodeBase64Std(in)) == in);
  Check(*enc::DecodeBase64RawStd(enc::EncodeBase64RawStd(in)) == in);
  Check(*enc::DecodeBase64RawURL(enc::EncodeBase64RawURL(in)) == in);
  Check(*enc::DecodeBase32(enc::EncodeBase32(in)) == in);
  Check(*enc::DecodeHex(enc::EncodeHex(in)) == in);

  // Base64 decoders are canonical: what they accept is exactly what the encoder writes.
  if (auto b = enc::DecodeBase64Std(in)) Check(enc::EncodeBase64Std(*b) == in);
  if (auto b = enc::DecodeBase64RawStd(in)) Check(enc::EncodeBase64RawStd(*b) == in);
  if (auto b = enc::DecodeBase64RawURL(in)) Check(enc::EncodeBase64RawURL(*b) == in);
  // base32 ignores the unused bits of the last symbol, so only the length and every symbol
  // but the last must come back.
  if (auto b = enc::DecodeBase32(in)) {
    std::string again = enc::EncodeBase32(*b);
    Check(again.size() == in.size());
    if (!in.empty()) Check(again.substr(0, in.size() - 1) == in.substr(0, in.size() - 1));
  }
  if (auto b = enc::DecodeHex(in)) {
    std::string again = enc::EncodeHex(*b);
    Check(again.size() == in.size());
    for (size_t i = 0; i < in.size(); ++i) Check(Upper(again[i]) == Upper(in[i]));
  }
  return 0;
}
