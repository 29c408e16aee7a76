// Text and attribute values written into the site's XML documents (the Atom feed and the
// sitemap). Store content may hold bytes that XML 1.0 cannot carry at all, even as a
// character reference (control characters, U+FFFE, U+FFFF, invalid UTF-8); they are
// replaced by U+FFFD, so a published title can never make a feed ill-formed.
#pragma once

#include <string>
#include <string_view>

namespace tavermoss::web::publicsite {

// Character data: & < > escaped, CR as a reference so that a reader keeps it.
void appendXMLText(std::string& out, std::string_view s);
// A double-quoted attribute value: & < > " escaped, and tab, LF and CR as references, which
// attribute-value normalisation would otherwise turn into spaces.
void appendXMLAttr(std::string& out, std::string_view s);

}  // namespace tavermoss::web::publicsite
