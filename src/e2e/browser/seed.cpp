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
#include "web/commerce/order.h"
#include "web/commerce/sqlite/store.h"
#include "web/auth/auth.h"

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
  const auto bindings = TM_TRY(state.Access->OrganizationUserBindings(ctx, state.HomeOrganizationID,
                                                                      access::kMaxBindingListLimit));
  for (const access::Binding& b : bindings) {
    if (b.Role == state.Access->OwnerRole()) return b.SubjectID;
  }
  return fail("the home organization has no direct owner");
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
  TM_TRY(required("member", {{"username", &username}, {"email", &email}, {"display-name", &displayName},
                             {"password", &password}}));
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

  if (!noMembership) {
    const std::string owner = TM_TRY(homeOwner(ctx, state));
    const organizations::CreatedInvitation invitation = TM_TRY(state.Organizations->InviteWithAccess(
        ctx, {.OrganizationID = state.HomeOrganizationID,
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
  if (member == noMembership) return fail("member: the home organization membership is not as asked");
  if (!role.empty()) {
    const auto bindings = TM_TRY(state.Access->OrganizationUserBindings(ctx, state.HomeOrganizationID,
                                                                        access::kMaxBindingListLimit));
    const bool held = std::ranges::any_of(
        bindings, [&](const access::Binding& b) { return b.SubjectID == userID && b.Role == role; });
    if (!held) return fail(fmt::format("member: the role {} is not bound", role));
  }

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
  const authrecovery::IssuedAssistedRecovery issued = TM_TRY(state.Recovery->IssueAssistedRecovery(
      ctx, {.OrganizationID = state.HomeOrganizationID,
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

base::Result<std::string> seedPaidOrder(const base::Context& ctx, const platform::State& state, Args& args) {
  base::flags::FlagSet flags("paid-order");
  std::string id;
  flags.StringVar(&id, "id", "", "order identifier");
  TM_TRY(parseFlags(flags, args));
  TM_TRY(required("paid-order", {{"id", &id}}));
  if (state.CommerceStore == nullptr) return fail("paid-order: no commerce store");

  const base::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const commerce::Address address{.Name = "Jo Buyer", .Line1 = "2 Hill Road", .Line2 = {}, .City = "Lakeside",
                                  .Region = "North", .PostalCode = "12345", .Country = "GB"};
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
