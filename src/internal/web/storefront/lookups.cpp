/*
 * Fetches an order by ID and returns it only when the given user owns it, it is still pending, and
 * it is younger than kRetryWindow.
 */
#include "internal/web/storefront/lookups.h"

#include "web/commerce/errors.h"

namespace tavermoss::web::storefront {

base::Result<commerce::Order> ownedPendingOrder(const base::Context& ctx, const RequestKit& kit,
                                                std::string_view userID, std::string_view orderID) {
  const platform::State* state = kit.platform();
  if (state == nullptr || !state->CommerceStore) return base::NewError("web: commerce store unavailable");
  commerce::Order order = TM_TRY(state->CommerceStore->OrderByID(ctx, orderID));
  // Any failed test gives ErrNotFound. An order exactly kRetryWindow old is already refused,
  // because the comparison is strict.
  if (order.UserID != userID || order.Status != "pending" || !(kit.clock().Now() < order.CreatedAt + kRetryWindow)) {
    return base::Error(commerce::ErrNotFound);
  }
  return order;
}

}  // namespace tavermoss::web::storefront
