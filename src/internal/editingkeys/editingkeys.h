// Issuing and revoking editing keys, the one way the editing-keys page and the operator's
// issue-api-key command both do it. A key acts for one user in one organization within its
// scopes, so it is issued only for a delegation: scopes whose capability the user holds
// when the key is made. No HTTP and no files here; each caller reads its own input, asks
// for its own approval (the page a passkey, the command the superuser) and answers the
// errors below its own way.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "internal/persistence/records.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::access {
class Service;
}
namespace tavermoss::persistence {
class Store;
}

namespace tavermoss::editingkeys {

// The user does not hold the capability of a requested scope.
inline constexpr base::ErrorCode ErrForbidden{"editingkeys: forbidden"};
// The store took no key, or no revocation: the user holds the most active keys already,
// the record breaks one of the store's rules, or there is no such active key. Such an error
// keeps the store's own text.
inline constexpr base::ErrorCode ErrUnavailable{"editingkeys: editing key unavailable"};

// Who a key acts for: the user, in the organization.
struct Actor {
  std::string OrganizationID;
  std::string UserID;
};

// Scopes the actor may delegate, as Delegate found them. Only Delegate makes one, so no
// key is issued for scopes nobody checked.
class Delegation {
 public:
  const Actor& actor() const { return actor_; }
  // In the order they were asked for.
  const std::vector<std::string>& scopes() const { return scopes_; }

 private:
  friend base::Result<Delegation> Delegate(const base::Context&, const access::Service&, Actor,
                                           std::vector<std::string>);
  Delegation(Actor actor, std::vector<std::string> scopes) : actor_(std::move(actor)), scopes_(std::move(scopes)) {}

  Actor actor_;
  std::vector<std::string> scopes_;
};

// Asks the access service, scope by scope in the given order, whether the actor holds the
// scope's capability in the organization. The first denial is ErrForbidden; an
// authorization failure comes back unchanged. The scopes must be a valid scope list
// (persistence::ValidEditingScopes): each caller refuses any other first, in its own words.
base::Result<Delegation> Delegate(const base::Context& ctx, const access::Service& access, Actor actor,
                                  std::vector<std::string> scopes);

struct IssueRequest {
  // As the key carries it; the store refuses an empty, multi-line or overlong label.
  std::string Label;
  // From now; the store takes 1 minute to 30 days.
  std::chrono::nanoseconds Lifetime{};
  // The summary of the issue's audit event.
  std::string AuditSummary;
};

// A new key and its token, which exists nowhere else.
struct Issued {
  persistence::EditingKey Key;
  std::string Token;
};

// Issues a key for the delegation: a fresh "key_" identifier and "audit_" identifier from
// random, created now by clock, with its audit event "editing-key.issue" in the same
// transaction. A refusal of the store is ErrUnavailable; a failure of the random source or
// the database comes back unchanged.
base::Result<Issued> Issue(const base::Context& ctx, persistence::Store& store, const Delegation& delegation,
                           const IssueRequest& request, const base::Clock& clock, base::Random& random);

// Revokes the actor's active key keyID, with its audit event "editing-key.revoke" under
// summary. No such active key of the actor is ErrUnavailable; a failure of the random
// source or the database comes back unchanged.
base::Result<void> Revoke(const base::Context& ctx, persistence::Store& store, const Actor& actor,
                          std::string_view keyID, std::string_view summary, const base::Clock& clock,
                          base::Random& random);

}  // namespace tavermoss::editingkeys
