/*
 * Escapes arbitrary bytes into XML 1.0 text. ASCII is handled byte by byte through entity and
 * reference escapes. Longer sequences are decoded as UTF-8 and copied unchanged when they are
 * valid and allowed; anything else becomes U+FFFD. The two entry points differ only in whether the
 * double quote, tab and LF are escaped.
 */
#include "internal/web/publicsite/xml_text.h"

#include "base/text/text.h"

namespace tavermoss::web::publicsite {
namespace {

// Whether a code point may appear in an XML 1.0 document.
bool xmlChar(char32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= base::text::kMaxRune;
}

void append(std::string& out, std::string_view s, bool attribute) {
  // This reserves only the input size; escapes can grow the output further.
  out.reserve(out.size() + s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default:
          if (xmlChar(c)) {
            out += static_cast<char>(c);
          } else {
            out += base::text::kReplacement;
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const base::text::Rune r = base::text::DecodeRune(s);
    if (r.valid && xmlChar(r.cp)) {
      out.append(s.substr(0, static_cast<std::size_t>(r.size)));
    } else {
      out += base::text::kReplacement;
    }
    // A decode reporting size 0 still advances one byte, so the loop always ends.
    s.remove_prefix(static_cast<std::size_t>(r.size > 0 ? r.size : 1));
  }
}

}  // namespace

void appendXMLText(std::string& out, std::string_view s) { append(out, s, false); }

void appendXMLAttr(std::string& out, std::string_view s) { append(out, s, true); }

}  // namespace tavermoss::web::publicsite
