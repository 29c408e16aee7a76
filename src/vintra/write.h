// The writers a template uses, one per place a value lands in the markup:
//   WriteString  the template's own static markup, written as is;
//   WriteText    text between tags (TrustedHTML is written as is here, and only here);
//   WriteRCDATA  the contents of title and textarea;
//   WriteAttr    a double-quoted attribute value that is not an address;
//   WriteURL     a double-quoted attribute that holds an address (href, src, action).
//
// Every writer except WriteString repairs its text first (each maximal run of invalid UTF-8
// and each NUL byte becomes U+FFFD) and escapes & ' < > " in one pass; it then hands the
// whole result to the sink in one call. An absent sink gives ErrNilWriter, a sink error is
// returned unchanged, and a sink that takes fewer bytes than offered gives ErrShortWrite.
#pragma once

#include "base/error/error.h"
#include "vintra/errors.h"
#include "vintra/sink.h"
#include "vintra/value.h"

#include <string_view>

namespace tavermoss::vintra {

base::Result<void> WriteString(Sink* w, std::string_view text);
base::Result<void> WriteText(Sink* w, Value v);
base::Result<void> WriteRCDATA(Sink* w, Value v);
base::Result<void> WriteAttr(Sink* w, Value v);
// Any value but a TrustedURL goes through the address check first: after trimming white
// space and U+FEFF, a relative reference or an http, https, mailto or tel address is
// written; anything else writes nothing and returns a URLSafetyError (identity
// ErrUnsafeURL).
base::Result<void> WriteURL(Sink* w, Value v);

inline base::Result<void> WriteString(Sink& w, std::string_view text) { return WriteString(&w, text); }
inline base::Result<void> WriteText(Sink& w, Value v) { return WriteText(&w, v); }
inline base::Result<void> WriteRCDATA(Sink& w, Value v) { return WriteRCDATA(&w, v); }
inline base::Result<void> WriteAttr(Sink& w, Value v) { return WriteAttr(&w, v); }
inline base::Result<void> WriteURL(Sink& w, Value v) { return WriteURL(&w, v); }

}  // namespace tavermoss::vintra
