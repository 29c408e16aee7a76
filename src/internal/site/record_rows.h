// The definition-list rows and addresses of the order records, shared by the account's order
// page and the back office's order page so both print a record the same way.
#pragma once

#include "internal/site/commerce_views.h"
#include "vintra/writer.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::site::records {

// One term and its escaped value.
inline void row(vintra::Writer& out, std::string_view term, std::string_view value) {
  out.WriteString("<div><dt>");
  out.WriteString(term);
  out.WriteString("</dt><dd>");
  out.WriteText(value);
  out.WriteString("</dd></div>\n");
}

// The same, the value set as code (identifiers).
inline void codeRow(vintra::Writer& out, std::string_view term, std::string_view value) {
  out.WriteString("<div><dt>");
  out.WriteString(term);
  out.WriteString("</dt><dd><code>");
  out.WriteText(value);
  out.WriteString("</code></dd></div>\n");
}

// The lines of an address, each followed by a line break.
inline void addressLines(vintra::Writer& out, const std::vector<std::string>& lines) {
  out.WriteString("<address>");
  for (const std::string& line : lines) {
    out.WriteText(line);
    out.WriteString("<br>");
  }
  out.WriteString("</address>\n");
}

// A list of labelled fields (selections, customer data); nothing when there are none.
inline void fieldList(vintra::Writer& out, const std::vector<BillingFieldView>& fields) {
  if (fields.empty()) return;
  out.WriteString("<dl>\n");
  for (const BillingFieldView& f : fields) {
    // Labels come from the catalog, so unlike the fixed terms above they are escaped too.
    out.WriteString("<div><dt>");
    out.WriteText(f.Label);
    out.WriteString("</dt><dd>");
    out.WriteText(f.Value);
    out.WriteString("</dd></div>\n");
  }
  out.WriteString("</dl>\n");
}

}  // namespace tavermoss::site::records
