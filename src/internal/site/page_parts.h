// Small pieces of markup that several of the site's pages share.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "vintra/component.h"
#include "vintra/value.h"
#include "vintra/writer.h"

#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::site {

// A hidden input carrying one value of the form, both quoted as attributes.
inline void hiddenInput(vintra::Writer& out, std::string_view name, vintra::Value value) {
  out.WriteString("<input type=\"hidden\" name=\"");
  out.WriteAttr(name);
  out.WriteString("\" value=\"");
  out.WriteAttr(value);
  out.WriteString("\">\n");
}

// The head's description of a page, for the document's extra head slot.
inline vintra::ComponentFunc metaDescription(std::string text) {
  return [text = std::move(text)](const base::Context&, vintra::Sink& sink) -> base::Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<meta name=\"description\" content=\"");
    out.WriteAttr(text);
    out.WriteString("\">\n");
    return out.Err();
  };
}

}  // namespace tavermoss::site
