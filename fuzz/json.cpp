// Strict JSON reading of outside bytes (request bodies, stored documents) and the canonical
// string escape. Checks: parsing never crashes; an accepted document holds only finite
// numbers and compacts to a text that parses to the same value and compacts to itself; the
// string escape of any bytes parses back to those bytes with each invalid UTF-8 byte
// replaced by U+FFFD.
#include "base/json/json.h"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/text.h"

namespace json = tavermoss::base::json;
namespace text = tavermoss::base::text;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every member of every object must be visited by a reader for Finish to pass.
void ReadAll(json::ObjectReader& r, const boost::json::object& o) {
  for (const auto& member : o) {
    const std::string_view name(member.key().data(), member.key().size());
    std::string raw;
    r.Raw(name, raw);
    Check(json::Valid(raw));
  }
}

// A document never holds NaN or an infinity: neither is a number JSON can write, and NaN
// is not even equal to itself.
bool Finite(const boost::json::value& v) {
  if (const auto* d = v.if_double()) return std::isfinite(*d);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!Finite(e)) return false;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (!Finite(m.value())) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto doc = json::Parse(in, {.maxDepth = 16})) {
    Check(Finite(doc->Root()));
    std::string compact;
    Check(json::AppendCompact(compact, in, {.maxDepth = 16}).has_value());
    auto again = json::Parse(compact, {.maxDepth = 16});
    Check(again.has_value());
    Check(again->Root() == doc->Root());
    std::string twice;
    Check(json::AppendCompact(twice, compact, {.maxDepth = 16}).has_value());
    Check(twice == compact);
    if (const auto* o = doc->Root().if_object()) {
      auto r = doc->Object();
      ReadAll(r, *o);
      Check(r.Finish().has_value());
    }
  }

  std::string encoded;
  json::AppendString(encoded, in);
  auto back = json::Parse(encoded);
  Check(back.has_value() && back->Root().is_string());
  const auto& s = back->Root().as_string();
  const std::string_view decoded(s.data(), s.size());
  Check(text::ValidUTF8(decoded));
  std::string want;
  for (size_t i = 0; i < in.size();) {
    auto r = text::DecodeRune(in.substr(i));
    if (r.valid) {
      want.append(in.substr(i, static_cast<size_t>(r.size)));
      i += static_cast<size_t>(r.size);
    } else {
      want += text::kReplacement;
      ++i;
    }
  }
  Check(decoded == want);
  if (text::ValidUTF8(in)) Check(decoded == in);
  return 0;
}
