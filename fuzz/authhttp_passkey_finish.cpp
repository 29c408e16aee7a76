// The passkey finish reader on arbitrary bodies and content types: never crashes, and what
// it accepts keeps its promises (a trimmed token of 32 to 128 bytes; a credential that is
// one valid JSON value within the size bound).
//
// Input: the first line is the Content-Type, the rest the body.
#include "base/json/json.h"
#include "base/text/text.h"
#include "web/authhttp/passkey.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tavermoss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view contentType = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  auto r = base::http::Request::New("POST", "/account/passkeys/finish", std::string(body));
  if (!r) std::abort();
  r->Header().Set("Content-Type", contentType);
  auto got = authhttp::ReadPasskeyFinish(*r);
  if (!got) return 0;
  const auto& tok = got->CeremonyToken;
  if (tok.size() < authhttp::kMinCeremonyTokenBytes || tok.size() > authhttp::kMaxCeremonyTokenBytes) std::abort();
  if (base::text::TrimSpace(tok) != tok) std::abort();
  if (got->Credential.empty() || got->Credential.size() > authhttp::kMaxPasskeyResponseBytes) std::abort();
  if (!base::json::Valid(got->Credential)) std::abort();
  if (!authhttp::IsJSONMediaType(contentType)) std::abort();
  return 0;
}
