// tavermoss-browser-seed: puts the people a browser scenario starts from into a test
// database, through the same services the server uses, so that every rule and audit event
// a real sign-up or owner action goes through holds for seeded data too. It reads the
// server's settings from the same TAVERMOSS_ environment, opens the platform state beside
// the running server, runs the commands given one after another (each command's flags
// end where the next command's name stands) and answers one JSON line per command.
//
//   member -username U -email E -display-name N -password P [-role R] [-no-membership]
//       registers the person with a password, then makes them an active member of the home
//       organization, holding role R when given, through an invitation of the home
//       organization's owner that the person accepts; answers
//       {"user_id","username","email","display_name","recovery_codes":[...]}
//   assisted-recovery -member USER_ID [-reason TEXT]
//       the home organization's owner issues an assisted-recovery grant for the member
//       (which wipes the member's credentials); answers {"user_id","token","link"}
//   check-password -identifier NAME_OR_EMAIL -password P
//       answers {"valid":true} or {"valid":false}
//   audit-actions
//       answers {"actions":[...]}: the distinct actions of the home organization's access
//       audit log, in the order each first occurred
//   join -identifier NAME_OR_EMAIL -password P [-role R]
//       makes a person who registered on the site (found by their sign-in) an active member
//       of the home organization, holding role R when given, through an accepted invitation
//       of the home organization's owner; answers {"user_id"}
//   product -slug S -name N -amount MINOR -currency C [-kind K] [-on-hand N]
//       an active product of kind K (default "support") with one fixed one-time price, and
//       finite stock of N units when given (else unlimited), stored through the commerce
//       store with its audit rows; answers {"product_id","price_id"}
//   inventory -stock ID
//       answers {"on_hand","reserved"} of the stock identifier
//   paid-order -id ORDER_ID
//       stores a pending order of one physical line and settles it as a paid Checkout
//       session would, through the commerce store; answers {"order_id","total","currency"}
//
// A member's membership and role are read back through the services before the answer is
// printed; a failure prints the reason on standard error and exits with status 1.
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/flags/flags.h"
#include "base/json/json.h"
#include "internal/config/config.h"
#include "internal/platform/state.h"
#include "web/auth/auth.h"
#include "web/commerce/catalog.h"
#include "web/commerce/order.h"
#include "web/commerce/sqlite/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavermoss::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: tavermoss-browser-seed COMMAND [flags] [COMMAND [flags]]...\n"
    "  member -username U -email E -display-name N -password P [-role R] [-no-membership]\n"
    "  assisted-recovery -member USER_ID [-reason TEXT]\n"
    "  check-password -identifier NAME_OR_EMAIL -password P\n"
    "  join -identifier NAME_OR_EMAIL -password P [-role R]\n"
    "  product -slug S -name N -amount MINOR -currency C [-kind K] [-on-hand N]\n"
    "  inventory -stock ID\n"
    "  audit-actions\n"
    "  paid-order -id ORDER_ID";

// Opening the state, and each command (a registration costs an Argon2id derivation).
constexpr auto kCommandTimeout = 60s;
// How long the invitation that carries a seeded member into the home organization lives;
// it is accepted at once.
constexpr auto kInvitationLifetime = 1h;

base::Error fail(std::string text) { return base::NewError(std::move(text)); }

// The arguments not read yet. A command takes its flags from the front and leaves what
// follows them, the next command, behind.
using Args = std::vector<std::string>;

base::Result<void> parseFlags(base::flags::FlagSet& flags, Args& args) {
  if (auto r = flags.Parse(args); !r) return base::Wrap(r.error(), flags.Name());
  args = flags.Args();
  return base::Ok();
}

// Fails naming the first flag of the list that was left empty.
base::Result<void> required(std::string_view command,
                            std::initializer_list<std::pair<std::string_view, const std::string*>> flags) {
  for (const auto& [name, value] : flags) {
    if (value->empty()) return fail(fmt::format("{}: -{} is required", command, name));
  }
  return base::Ok();
}

// A direct owner of the home organization to act for the scenarios: the first in binding
// order, as any of them may invite or issue a grant.
base::Result<std::string> homeOwner(const base::Context& ctx, const platform::State& state) {
  const auto bindings =
      TM_TRY(state.Access->OrganizationUserBindings(ctx, state.HomeOrganizationID, access::kMaxBindingListLimit));
  for (const access::Binding& b : bindings) {
    if (b.Role == state.Access->OwnerRole()) return b.SubjectID;
  }
  return fail("the home organization has no direct owner");
}

// Makes the user an active member of the home organization holding role (none when
// empty), through an invitation of the home organization's owner that the user accepts,
// then reads the membership and role back. With join false, only checks that the user is
// no member.
base::Result<void> joinHome(const base::Context& ctx, const platform::State& state, const std::string& userID,
                            const std::string& email, const std::string& role, bool join) {
  if (!role.empty() && !state.Access->Policy().Roles.contains(role)) {
    return fail(fmt::format("the access policy has no role {}", role));
  }
  if (join) {
    const std::string owner = TM_TRY(homeOwner(ctx, state));
    const organizations::CreatedInvitation invitation =
        TM_TRY(state.Organizations->InviteWithAccess(ctx, {.OrganizationID = state.HomeOrganizationID,
                                                           .Email = email,
                                                           .InvitedByUserID = owner,
                                                           .DirectRole = role,
                                                           .TeamIDs = {},
                                                           .Lifetime = kInvitationLifetime}));
    TM_TRY(state.Organizations->AcceptInvitation(ctx, invitation.Secret, userID));
  }

  // Read back the membership and role the scenario will rely on.
  const auto memberships = TM_TRY(state.Organizations->Memberships(ctx, userID));
  const bool member = std::ranges::any_of(memberships, [&](const organizations::Membership& m) {
    return m.OrganizationID == state.HomeOrganizationID && m.Status == organizations::kStatusActive;
  });
  if (member != join) return fail("the home organization membership is not as asked");
  if (!role.empty()) {
    const auto bindings =
        TM_TRY(state.Access->OrganizationUserBindings(ctx, state.HomeOrganizationID, access::kMaxBindingListLimit));
    const bool held = std::ranges::any_of(
        bindings, [&](const access::Binding& b) { return b.SubjectID == userID && b.Role == role; });
    if (!held) return fail(fmt::format("the role {} is not bound", role));
  }

  return base::Ok();
}

base::Result<std::string> seedMember(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("member");
  std::string username, email, displayName, password, role;
  bool noMembership = false;
  flags.StringVar(&username, "username", "", "user name");
  flags.StringVar(&email, "email", "", "e-mail address");
  flags.StringVar(&displayName, "display-name", "", "display name");
  flags.StringVar(&password, "password", "", "password");
  flags.StringVar(&role, "role", "", "direct role in the home organization; empty: membership only");
  flags.BoolVar(&noMembership, "no-membership", false, "leave the person outside the home organization");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required(
      "member", {{"username", &username}, {"email", &email}, {"display-name", &displayName}, {"password", &password}}));
  if (noMembership && !role.empty()) return fail("member: -role needs a membership");
  if (!role.empty() && !state.Access->Policy().Roles.contains(role)) {
    return fail(fmt::format("member: the access policy has no role {}", role));
  }

  const account::PendingRegistration pending = TM_TRY(state.Accounts->Start(
      ctx, {.Email = email, .Username = username, .DisplayName = displayName, .Password = password}));
  account::Service::Finished finished = state.Accounts->FinishPassword(ctx, pending.Token);
  if (!finished.Completed) return base::Wrap(*finished.Error, "member: finish registration");
  const account::CompletedRegistration& done = *finished.Completed;
  // The registration signs the person in; a seeded person starts signed out.
  if (!done.SessionToken.empty()) TM_TRY(state.Auth->RevokeSession(ctx, done.SessionToken));
  const std::string& userID = done.User.ID;

  TM_TRY(joinHome(ctx, state, userID, email, role, !noMembership));
  base::json::Writer w;
  w.BeginObject()
      .StringMember("user_id", userID)
      .StringMember("username", done.User.Username)
      .StringMember("email", done.User.Email)
      .StringMember("display_name", done.User.DisplayName)
      .Key("recovery_codes")
      .StringList(done.RecoveryCodes)
      .EndObject();
  return w.Take();
}

base::Result<std::string> seedAssistedRecovery(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("assisted-recovery");
  std::string memberID, reason;
  flags.StringVar(&memberID, "member", "", "user ID of the member under recovery");
  flags.StringVar(&reason, "reason", "Identity confirmed in a browser scenario", "the owner's reviewed reason");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("assisted-recovery", {{"member", &memberID}}));

  const std::string owner = TM_TRY(homeOwner(ctx, state));
  const authrecovery::IssuedAssistedRecovery issued =
      TM_TRY(state.Recovery->IssueAssistedRecovery(ctx, {.OrganizationID = state.HomeOrganizationID,
                                                         .ActorUserID = owner,
                                                         .TargetUserID = memberID,
                                                         .RequestID = {},
                                                         .Reason = reason}));

  base::json::Writer w;
  w.BeginObject()
      .StringMember("user_id", issued.User.ID)
      .StringMember("token", issued.GrantToken)
      .StringMember("link", state.PublicOrigin() + "/recover/assisted/#token=" + issued.GrantToken)
      .EndObject();
  return w.Take();
}

base::Result<std::string> checkPassword(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("check-password");
  std::string identifier, password;
  flags.StringVar(&identifier, "identifier", "", "user name or e-mail address");
  flags.StringVar(&password, "password", "", "password");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("check-password", {{"identifier", &identifier}, {"password", &password}}));

  auto user = state.Auth->VerifyPassword(ctx, identifier, password);
  if (!user && !user.error().Is(auth::ErrInvalidCredentials)) return base::Wrap(user.error(), "check-password");
  base::json::Writer w;
  w.BeginObject().BoolMember("valid", user.has_value()).EndObject();
  return w.Take();
}

base::Result<std::string> auditActions(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("audit-actions");
  TM_TRY(parseFlags(flags, args));
  const auto rows = TM_TRY(state.AuthStore->Pool().WithConn(ctx, [&](base::sqlite::Conn& conn) {
    return conn.Query<std::string>(
        "SELECT action FROM qmv_access_audit_events WHERE organization_id=? GROUP BY action "
        "ORDER BY MIN(created_at), MIN(rowid)",
        state.HomeOrganizationID);
  }));
  const std::vector<std::string> actions(rows.begin(), rows.end());
  base::json::Writer w;
  w.BeginObject().Key("actions").StringList(actions).EndObject();
  return w.Take();
}

base::Result<std::string> joinMember(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("join");
  std::string identifier, password, role;
  flags.StringVar(&identifier, "identifier", "", "user name or e-mail address");
  flags.StringVar(&password, "password", "", "password");
  flags.StringVar(&role, "role", "", "direct role in the home organization; empty: membership only");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("join", {{"identifier", &identifier}, {"password", &password}}));
  // The person registered through the site: their sign-in finds them as it would.
  const auth::User user = TM_TRY(state.Auth->VerifyPassword(ctx, identifier, password));
  if (auto joined = joinHome(ctx, state, user.ID, user.Email, role, true); !joined) {
    return base::Wrap(joined.error(), "join");
  }
  base::json::Writer w;
  w.BeginObject().StringMember("user_id", user.ID).EndObject();
  return w.Take();
}

// A catalog change as the home organization's owner makes it, at the current time.
base::Result<commerce::sqlite::AuditEvent> catalogAudit(const base::Context& ctx, const platform::State& state,
                                                        std::string action, std::string type, std::string id) {
  static int n = 0;
  const auto now = std::chrono::system_clock::now();
  return commerce::sqlite::AuditEvent{
      .ID = fmt::format("audit_seed_{}_{}",
                        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count(), ++n),
      .OrganizationID = state.HomeOrganizationID,
      .ActorUserID = TM_TRY(homeOwner(ctx, state)),
      .Action = std::move(action),
      .ResourceType = std::move(type),
      .ResourceID = std::move(id),
      .Summary = "Seeded for a browser scenario",
      .CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(now),
  };
}

base::Result<std::string> seedProduct(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("product");
  std::string slug, name, currency, kind;
  std::int64_t amount = 0, onHand = -1;
  flags.StringVar(&slug, "slug", "", "product slug");
  flags.StringVar(&name, "name", "", "product name");
  flags.Int64Var(&amount, "amount", 0, "unit amount in minor units");
  flags.StringVar(&currency, "currency", "", "three lower-case letters");
  flags.StringVar(&kind, "kind", "support", "support or physical");
  flags.Int64Var(&onHand, "on-hand", -1, "units of finite stock; negative: unlimited");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("product", {{"slug", &slug}, {"name", &name}, {"currency", &currency}}));
  if (!state.CommerceStore) return fail("product: the commerce store is not open");
  commerce::sqlite::Store& store = *state.CommerceStore;

  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string productID = "product_" + slug;
  const std::string priceID = "price_" + slug;
  const commerce::Product product{.ID = productID,
                                  .Slug = slug,
                                  .Kind = kind,
                                  .TaxCode = "txcd_10000000",
                                  .Name = name,
                                  .Summary = "A test offer of " + name,
                                  .Description = "Seeded for a browser scenario.",
                                  .Status = "active",
                                  .InventoryMode = onHand >= 0 ? "finite" : "unlimited",
                                  .Revision = 1,
                                  .CreatedAt = now,
                                  .UpdatedAt = now};
  TM_TRY(store.CreateProductAudited(ctx, product,
                                    TM_TRY(catalogAudit(ctx, state, "catalog.product.create", "product", productID))));
  TM_TRY(store.CreatePriceAudited(ctx,
                                  commerce::Price{.ID = priceID,
                                                  .ProductID = productID,
                                                  .Currency = currency,
                                                  .UnitAmount = amount,
                                                  .Billing = "one_time",
                                                  .TaxBehavior = "exclusive",
                                                  .Active = true,
                                                  .CreatedAt = now},
                                  TM_TRY(catalogAudit(ctx, state, "catalog.price.create", "price", priceID))));
  if (onHand >= 0) {
    TM_TRY(
        store.SetInventoryAudited(ctx, productID, onHand, now,
                                  TM_TRY(catalogAudit(ctx, state, "catalog.inventory.set", "inventory", productID))));
  }
  base::json::Writer w;
  w.BeginObject().StringMember("product_id", productID).StringMember("price_id", priceID).EndObject();
  return w.Take();
}

base::Result<std::string> readInventory(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("inventory");
  std::string stock;
  flags.StringVar(&stock, "stock", "", "stock identifier: a variant's or a product's");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("inventory", {{"stock", &stock}}));
  if (!state.CommerceStore) return fail("inventory: the commerce store is not open");
  const commerce::Inventory inventory = TM_TRY(state.CommerceStore->InventoryByStockID(ctx, stock));
  base::json::Writer w;
  w.BeginObject().IntMember("on_hand", inventory.OnHand).IntMember("reserved", inventory.Reserved).EndObject();
  return w.Take();
}

base::Result<std::string> seedPaidOrder(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("paid-order");
  std::string id;
  flags.StringVar(&id, "id", "", "order identifier");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("paid-order", {{"id", &id}}));
  if (state.CommerceStore == nullptr) return fail("paid-order: no commerce store");

  const base::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const commerce::Address address{.Name = "Jo Buyer",
                                  .Line1 = "2 Hill Road",
                                  .Line2 = {},
                                  .City = "Lakeside",
                                  .Region = "North",
                                  .PostalCode = "12345",
                                  .Country = "GB"};
  commerce::Order order{
      .ID = id,
      .OrganizationID = "org_seeded_buyer",
      .UserID = "user_seeded_buyer",
      .Status = std::string(commerce::kOrderPending),
      .Currency = "eur",
      .Subtotal = 2500,
      .Total = 2500,
      .Lines = {commerce::ResolvedLine{.ProductID = "product_tee",
                                       .ProductName = "Tee shirt",
                                       .ProductKind = "physical",
                                       .TaxCode = "txcd_99999999",
                                       .PriceID = "price_tee",
                                       .Currency = "eur",
                                       .UnitAmount = 2500,
                                       .Quantity = 1,
                                       .Billing = "one_time",
                                       .TaxBehavior = "exclusive",
                                       .InventoryMode = "unlimited"}},
      .Merchant = {.LegalName = "Ferrolin Studio",
                   .Address = "1 Quay Street",
                   .TermsRevision = "terms-2026-01",
                   .PrivacyRevision = "privacy-2026-01",
                   .RefundRevision = "refund-2026-01"},
      .BillingEmail = "buyer@example.test",
      .CreatedAt = now - std::chrono::minutes(2),
      .UpdatedAt = now - std::chrono::minutes(2),
  };
  TM_TRY(state.CommerceStore->CreateOrderAndReserve(ctx, std::chrono::minutes(30), order));
  const commerce::CheckoutSnapshot paid{.ID = "cs_test_" + id,
                                        .OrderID = id,
                                        .CustomerID = "cus_seeded_" + id,
                                        .BillingEmail = order.BillingEmail,
                                        .Status = std::string(commerce::kCheckoutComplete),
                                        .PaymentStatus = std::string(commerce::kPaymentPaid),
                                        .Currency = "eur",
                                        .PaymentIntentID = "pi_seeded_" + id,
                                        .Subtotal = order.Subtotal,
                                        .Total = order.Total,
                                        .BillingAddress = address,
                                        .ShippingAddress = address};
  TM_TRY(state.CommerceStore->ReconcileCheckout(ctx, paid, now - std::chrono::minutes(1)));

  base::json::Writer w;
  w.BeginObject()
      .StringMember("order_id", id)
      .IntMember("total", order.Total)
      .StringMember("currency", order.Currency)
      .EndObject();
  return w.Take();
}

using Command = base::Result<std::string> (*)(const base::Context&, const platform::State&, Args&);

Command lookUp(std::string_view name) {
  if (name == "member") return &seedMember;
  if (name == "assisted-recovery") return &seedAssistedRecovery;
  if (name == "check-password") return &checkPassword;
  if (name == "audit-actions") return &auditActions;
  if (name == "join") return &joinMember;
  if (name == "product") return &seedProduct;
  if (name == "inventory") return &readInventory;
  if (name == "paid-order") return &seedPaidOrder;
  return nullptr;
}

// Runs the commands in order over one platform state; answers one JSON line for each.
base::Result<std::string> run(Args args) {
  if (args.empty()) return fail(std::string(kUsage));
  const config::Config cfg = TM_TRY(config::Parse({}, config::ProcessEnv()));
  std::unique_ptr<platform::State> state =
      TM_TRY(platform::Open(base::Context::Background().WithTimeout(kCommandTimeout), cfg));
  std::string answers;
  auto ran = [&]() -> base::Result<void> {
    while (!args.empty()) {
      const std::string name = args.front();
      args.erase(args.begin());
      const Command command = lookUp(name);
      if (command == nullptr) return fail(fmt::format("unknown command {}\n{}", name, kUsage));
      answers += TM_TRY(command(base::Context::Background().WithTimeout(kCommandTimeout), *state, args));
      answers += '\n';
    }
    return base::Ok();
  }();
  auto closed = state->Close();
  if (!ran) return ran.error();
  if (!closed) return closed.error();
  return answers;
}

}  // namespace
}  // namespace tavermoss::e2e

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto answer = tavermoss::e2e::run(args);
  if (!answer) {
    const std::string text = "tavermoss-browser-seed: " + answer.error().Message() + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return std::fwrite(answer->data(), 1, answer->size(), stdout) == answer->size() ? 0 : 1;
}
