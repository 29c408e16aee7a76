// Components: pages and the pieces of pages, each writing its HTML into a sink when asked.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "vintra/errors.h"
#include "vintra/sink.h"

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace tavermoss::vintra {

// Writes its HTML into w. A component holds only its immutable view, so it may be rendered
// any number of times, from any number of threads (each rendering with its own sink).
class Component {
 public:
  virtual ~Component() = default;
  virtual base::Result<void> Render(const base::Context* ctx, Sink* w) const = 0;
};

// A component made of a function. The function is called only with a present context and
// sink, so template bodies take them by reference. An empty function is an absent component.
class ComponentFunc final : public Component {
 public:
  using Func = std::function<base::Result<void>(const base::Context&, Sink&)>;

  ComponentFunc() = default;
  ComponentFunc(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class F>
  requires std::is_constructible_v<Func, F&&> &&(!std::is_same_v<std::remove_cvref_t<F>, ComponentFunc>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the constraint leaves copy and move alone
      ComponentFunc(F&& f)
      : fn_(std::forward<F>(f)) {}  // NOLINT(google-explicit-constructor)

  // ErrNilComponent for an empty function, then ErrNilContext, then ErrNilWriter;
  // otherwise what the function returns.
  base::Result<void> Render(const base::Context* ctx, Sink* w) const override;

 private:
  Func fn_;
};

// Renders c into w: ErrNilContext, ErrNilWriter, ErrNilComponent for absent arguments, in
// that order; otherwise what the component returns. Nested pieces are written this way with
// the outer component's context and sink, so the first error anywhere stops the page.
base::Result<void> Render(const base::Context* ctx, Sink* w, const Component* c);

inline base::Result<void> Render(const base::Context& ctx, Sink& w, const Component& c) { return Render(&ctx, &w, &c); }

}  // namespace tavermoss::vintra
