// Arbitrary bytes through the escaping writers: whatever they write must be valid UTF-8,
// must hold no raw < > " ' and no & that does not start one of the writers' own entities,
// and must spell the repaired input once the entities are undone. An address that WriteURL
// accepts must be a relative reference or use an allowed scheme.
#include "base/text/text.h"
#include "vintra/write.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tavermoss;

void check(bool ok) {
  if (!ok) std::abort();
}

// Undoes exactly the five entities the writers produce; aborts on any other '&'.
std::string unescape(std::string_view s) {
  static constexpr std::string_view kEntities[][2] = {
      {"&amp;", "&"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    check(c != '<' && c != '>' && c != '"' && c != '\'');
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto& e : kEntities) {
      if (s.substr(i).starts_with(e[0])) {
        out.append(e[1]);
        i += e[0].size();
        matched = true;
        break;
      }
    }
    check(matched);
  }
  return out;
}

// The repaired form of the input, computed independently of the writers.
std::string repaired(std::string_view in) {
  std::string valid = base::text::ToValidUTF8(in);
  std::string out;
  for (char c : valid) {
    if (c == '\0') {
      out.append(base::text::kReplacement);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string want = repaired(in);

  using WriteFn = base::Result<void> (*)(vintra::Sink*, vintra::Value);
  for (WriteFn write : {WriteFn(&vintra::WriteText), WriteFn(&vintra::WriteAttr), WriteFn(&vintra::WriteRCDATA)}) {
    vintra::StringSink sink;
    check(static_cast<bool>(write(&sink, in)));
    check(base::text::ValidUTF8(sink.String()));
    check(unescape(sink.String()) == want);
  }

  vintra::StringSink sink;
  auto r = vintra::WriteURL(&sink, in);
  if (!r) {
    check(r.error().Is(vintra::ErrUnsafeURL));
    check(r.error().As<vintra::URLSafetyError>() != nullptr);
    check(sink.String().empty());
    return 0;
  }
  check(base::text::ValidUTF8(sink.String()));
  const std::string url = unescape(sink.String());
  // The written address is a piece of the repaired input, trimmed at both ends.
  check(want.find(url) != std::string::npos);
  for (char c : url) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos) {
    const std::string scheme = url.substr(0, colon);
    if (scheme.find_first_of("/?#") == std::string::npos) {
      const std::string l = lower(scheme);
      check(l == "http" || l == "https" || l == "mailto" || l == "tel");
    }
  }
  return 0;
}
