// The HTTP handler of the site: built once at start-up by New, then shared by every
// request. It offers each request to the areas of the site in a fixed order and labels it
// for the request log; the areas answer through the request kit they share.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "base/random/random.h"
#include "internal/platform/state.h"
#include "internal/web/routes.h"
#include "web/commerce/merchant.h"
#include "web/commerce/mode.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavermoss::base::embed {
struct File;
}

namespace tavermoss::web {

class RequestKit;
namespace accountpages {
class AccountPages;
}
namespace backoffice {
class BackOffice;
}
namespace editingapi {
class EditingAPI;
class EditingKeys;
}  // namespace editingapi
namespace mediapages {
class MediaPages;
}
namespace publicsite {
class PublicSite;
}
namespace storefront {
class Storefront;
}
namespace webhook {
class StripeWebhook;
}

// The settings of New.
struct Options {
  // Host names the server answers for.
  std::vector<std::string> AllowedHosts{};
  // Where handlers log; none means a logger whose output is discarded.
  std::optional<base::log::Logger> Logger{};
  // Off: the template engine's product paths answer not-found.
  bool Preview = false;
  // The exact public origin (scheme, host, optional port); empty means the canonical one.
  std::string PublicOrigin{};
  // The stores and services, owned by the caller and outliving the handler; none means
  // every feature that needs them behaves as absent.
  const platform::State* Platform = nullptr;
  // The first path segment of the staff test storefront; empty means "store".
  std::string StorefrontSlug{};
  commerce::Mode CommerceMode = commerce::Mode::Disabled;
  // The merchant identity, tax mode and shipping rates of the storefront's orders.
  commerce::MerchantSnapshot Merchant{};
  std::string TaxMode{};
  std::vector<std::string> ShippingRateIDs{};
  // Where time, fresh secrets and the embedded files come from; none means the system
  // clock, the system's secure source and the files compiled into the program.
  const base::Clock* Clock = nullptr;
  base::Random* Random = nullptr;
  std::span<const base::embed::File> Files{};
  // The processor time a published item's page may take to be made at once (see Place);
  // 0 = 250 µs.
  std::chrono::nanoseconds AtOnceBudget{};
};

class Handler {
 public:
  // Prepares everything that can be prepared ahead of requests; any failure is returned
  // and no handler is made.
  static base::Result<std::unique_ptr<Handler>> New(Options opts);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // Answers every request; never fails.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // A short, bounded label of the request for the request log: a fixed path, a pattern
  // with "*", or "not_found". Never a path the client made up.
  std::string RouteLabel(const http::Request& r) const;

  // Where the answer to a request of a visitor without a session is made. Held in memory (a
  // public file, a prepared page, a slashless form's redirect) or one published item read
  // from the store (content, a policy revision): at once, on the connection's thread, unless
  // that item's last timed rendering took longer than AtOnceBudget. A list read from the
  // store (the landing page, an index, the feed, the sitemap), or such an item: on a page
  // thread. Both take no lock, no file and no wait (the store's reads go through the
  // thread's own read-only connection, base::sqlite::UseOwnReaders, and in WAL mode a read
  // never waits for a writer). Anything else: on a handler thread.
  http::Placement Place(const http::Request& r) const;

  // The addresses of every area, from which the labels, the security policy and the
  // account navigation's key of a path are read.
  const Addresses& Routes() const { return *addresses_; }

  // Turns readiness off for good: the readiness probe answers 503 from now on.
  void MarkNotReady();

 private:
  Handler();

  std::unique_ptr<RequestKit> kit_;
  std::unique_ptr<editingapi::EditingAPI> editingAPI_;
  std::unique_ptr<editingapi::EditingKeys> editingKeys_;
  std::unique_ptr<backoffice::BackOffice> backOffice_;
  std::unique_ptr<mediapages::MediaPages> media_;
  std::unique_ptr<accountpages::AccountPages> account_;
  std::unique_ptr<storefront::Storefront> storefront_;
  std::unique_ptr<webhook::StripeWebhook> webhook_;
  std::unique_ptr<publicsite::PublicSite> public_;
  std::unique_ptr<Addresses> addresses_;
};

}  // namespace tavermoss::web
