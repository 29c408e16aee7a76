// A writer over a sink that keeps the first error and writes nothing after it, so a
// template is a straight run of writes ended by `return out.Err();`:
//
//   vintra::Writer out(sink);
//   out.WriteString("<a href=\"");
//   out.WriteURL(v.URL);
//   out.WriteString("\">");
//   out.WriteText(v.Name);
//   out.WriteString("</a>");
//   return out.Err();
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "vintra/component.h"
#include "vintra/sink.h"
#include "vintra/value.h"
#include "vintra/write.h"

#include <string_view>
#include <utility>

namespace tavermoss::vintra {

class Writer {
 public:
  explicit Writer(Sink& sink) noexcept : sink_(&sink) {}
  // An absent sink makes the first write fail with ErrNilWriter.
  explicit Writer(Sink* sink) noexcept : sink_(sink) {}

  void WriteString(std::string_view text) {
    if (err_) keep(vintra::WriteString(sink_, text));
  }
  void WriteText(Value v) {
    if (err_) keep(vintra::WriteText(sink_, v));
  }
  void WriteRCDATA(Value v) {
    if (err_) keep(vintra::WriteRCDATA(sink_, v));
  }
  void WriteAttr(Value v) {
    if (err_) keep(vintra::WriteAttr(sink_, v));
  }
  void WriteURL(Value v) {
    if (err_) keep(vintra::WriteURL(sink_, v));
  }
  // Renders a nested component into the same sink.
  void Render(const base::Context& ctx, const Component& c) {
    if (err_) keep(vintra::Render(&ctx, sink_, &c));
  }

  // The first error met, or success.
  const base::Result<void>& Err() const noexcept { return err_; }

 private:
  void keep(base::Result<void> r) {
    if (!r) err_ = std::move(r);
  }

  Sink* sink_;
  base::Result<void> err_;
};

}  // namespace tavermoss::vintra
