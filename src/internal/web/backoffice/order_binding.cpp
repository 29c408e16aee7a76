/*
 * Serializes an order command, with the organization and acting user, into the compact JSON an
 * order approval is bound to. Fixed members come first, optional ones after. The amount is added
 * last and only when nonzero. A writer error is wrapped and returned in place of the bytes.
 */
#include "internal/web/backoffice/order_binding.h"

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"

namespace tavermoss::web::backoffice {
namespace {

// Written as the first member, so changing this value changes every binding built from it.
constexpr std::string_view kOrderBindingVersion = "ferrolin.order-mutation.v1";

}  // namespace

base::Result<std::string> orderBinding(std::string_view organizationID, std::string_view actorUserID,
                                       const commerceadmin::OrderMutationCommand& c) {
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", kOrderBindingVersion)
      .StringMember("organization_id", organizationID)
      .StringMember("user_id", actorUserID)
      .StringMember("action", c.Action)
      .StringMember("order_id", c.OrderID)
      .StringMember("status", c.Status)
      .StringMember("updated_at", base::timefmt::FormatRFC3339Nano(c.UpdatedAt))
      .OmitEmptyString("carrier", c.Carrier)
      .OmitEmptyString("tracking", c.Tracking)
      .OmitEmptyString("reason", c.Reason)
      .OmitEmptyString("payment_intent", c.PaymentIntent)
      .OmitEmptyString("currency", c.Currency);
  // A zero total leaves the amount out entirely, so a zero and an absent amount produce the same
  // binding.
  if (c.Total != 0) out.IntMember("amount", c.Total);
  out.EndObject();
  // The error is checked only once the object is closed.
  if (auto done = out.Err(); !done) return base::Wrap(done.error(), "web: order binding");
  return out.Bytes();
}

}  // namespace tavermoss::web::backoffice
