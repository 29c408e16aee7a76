/*
 * Refuses absent arguments before handing on. ComponentFunc tests its own function first, while
 * the free Render tests the component last, so the two report different errors when several
 * arguments are missing.
 */
#include "vintra/component.h"

namespace tavermoss::vintra {

base::Result<void> ComponentFunc::Render(const base::Context* ctx, Sink* w) const {
  if (!fn_) return base::Error(ErrNilComponent);
  if (ctx == nullptr) return base::Error(ErrNilContext);
  if (w == nullptr) return base::Error(ErrNilWriter);
  return fn_(*ctx, *w);
}

base::Result<void> Render(const base::Context* ctx, Sink* w, const Component* c) {
  if (ctx == nullptr) return base::Error(ErrNilContext);
  if (w == nullptr) return base::Error(ErrNilWriter);
  if (c == nullptr) return base::Error(ErrNilComponent);
  return c->Render(ctx, w);
}

}  // namespace tavermoss::vintra
