// Decodes arbitrary bytes as each kind of content metadata. Whatever the input, decoding
// must not crash and must give what the general strict reader alone gives (the same record
// or the same error); what it accepts must encode, the encoding must decode back to the
// same record and be its own canonical form, and an input the canonical check accepts must
// be exactly that encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/content/metadata.h"

namespace {

namespace content = tavermoss::content;

template <class Decode, class General>
void roundTrip(std::string_view kind, std::string_view input, Decode decode, General general) {
  auto decoded = decode(input);
  auto strict = general(input);
  if (static_cast<bool>(decoded) != static_cast<bool>(strict)) std::abort();
  if (decoded ? !(*decoded == *strict) : decoded.error().Message() != strict.error().Message()) std::abort();
  const bool canonical = static_cast<bool>(content::CheckCanonicalMetadata(kind, input));
  if (!decoded) {
    if (canonical) std::abort();
    return;
  }
  auto encoded = decoded->Encode();
  if (!encoded) std::abort();
  auto again = decode(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  if (!content::CheckCanonicalMetadata(kind, *encoded)) std::abort();
  if (canonical && *encoded != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip("news", input, content::DecodeNewsMetadata, content::DecodeNewsMetadataGeneral);
  roundTrip("writing", input, content::DecodeWritingMetadata, content::DecodeWritingMetadataGeneral);
  roundTrip("project", input, content::DecodeProjectMetadata, content::DecodeProjectMetadataGeneral);
  roundTrip("policy", input, content::DecodePolicyMetadata, content::DecodePolicyMetadataGeneral);

  // The editor's topics field takes any text.
  if (auto topics = content::ParseNewsTopics(input.substr(0, 2048)); topics) {
    if (!topics->Encode()) std::abort();
  }
  return 0;
}
