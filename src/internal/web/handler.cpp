// Construction, the single entry of every request and the request-log labels.
#include "internal/web/handler.h"

#include "internal/editorial/editorial.h"
#include "internal/web/accountpages/account_pages.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/editingapi/editing_api.h"
#include "internal/web/editingapi/editing_keys.h"
#include "internal/web/kit.h"
#include "internal/web/mediapages/media_pages.h"
#include "internal/web/publicsite/public_site.h"
#include "internal/web/storefront/storefront.h"
#include "internal/web/webhook/stripe_webhook.h"

#include <utility>

namespace tavermoss::web {

Handler::Handler() = default;
Handler::~Handler() = default;

base::Result<std::unique_ptr<Handler>> Handler::New(Options opts) {
  std::unique_ptr<Handler> h(new Handler());
  h->kit_ = TM_TRY(RequestKit::New({
      .AllowedHosts = std::move(opts.AllowedHosts),
      .Logger = opts.Logger ? std::move(*opts.Logger) : base::log::Logger::Discard(),
      .PublicOrigin = std::move(opts.PublicOrigin),
      .Platform = opts.Platform,
      .StorefrontSlug = std::move(opts.StorefrontSlug),
      .CommerceMode = opts.CommerceMode,
      .Files = opts.Files,
      .Clock = opts.Clock,
      .Random = opts.Random,
  }));
  h->media_ = std::make_unique<mediapages::MediaPages>(*h->kit_);
  h->public_ = TM_TRY(publicsite::PublicSite::New(
      *h->kit_, {.Preview = opts.Preview,
                 .Files = opts.Files,
                 .Media = [media = h->media_.get()](http::ResponseWriter& w,
                                                    http::Request& r) { return media->mediaObject(w, r); },
                 .AtOnceBudget = opts.AtOnceBudget}));
  // The content rules keep every item off the addresses the public site renders at start-up.
  const editorial::FixedPages fixedPages = &publicsite::PublicSite::prerenderedPage;
  h->backOffice_ = std::make_unique<backoffice::BackOffice>(*h->kit_, fixedPages);
  h->backOffice_->setMediaPage(
      [media = h->media_.get()](http::ResponseWriter& w, http::Request& r) { media->adminMedia(w, r); });
  h->editingAPI_ = std::make_unique<editingapi::EditingAPI>(*h->kit_, fixedPages);
  h->editingKeys_ = std::make_unique<editingapi::EditingKeys>(*h->kit_);
  h->account_ = std::make_unique<accountpages::AccountPages>(*h->kit_);
  h->storefront_ = std::make_unique<storefront::Storefront>(
      *h->kit_, commerceadmin::Settings{.Merchant = std::move(opts.Merchant),
                                        .TaxMode = std::move(opts.TaxMode),
                                        .ShippingRateIDs = std::move(opts.ShippingRateIDs)});
  h->backOffice_->setCommerceSettings(&h->storefront_->settings());
  h->editingAPI_->setCommerceSettings(&h->storefront_->settings());
  h->webhook_ = std::make_unique<webhook::StripeWebhook>(*h->kit_);
  // The editing API names its requests before a storefront whose slug is its first segment
  // sets their policy; no other two areas share an address.
  h->addresses_ = std::make_unique<Addresses>(std::vector<const web::Routes*>{
      &h->editingAPI_->routes(), &h->editingKeys_->routes(), &h->backOffice_->routes(), &h->account_->routes(),
      &h->webhook_->routes(), &h->storefront_->routes(), &h->public_->routes()});
  h->kit_->setAddresses(h->addresses_.get());
  return h;
}

void Handler::MarkNotReady() { kit_->markNotReady(); }

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  AnsweringScope answering(r);
  setSecurityHeaders(w.Header(), addresses_->PolicyFor(r.Path()));

  if (!kit_->hostAllowed(r.Host())) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Robots-Tag", "noindex, nofollow");
    http::WriteError(w, "misdirected request", 421);
    return;
  }

  // The areas that answer every method at their addresses: their tables refuse the methods
  // a row does not list.
  if (editingAPI_->editingAPIRoute(w, r) || editingKeys_->editingKeysRoute(w, r) || backOffice_->adminRoute(w, r) ||
      account_->accountRoute(w, r) || storefront_->storeRoute(w, r) || webhook_->route(w, r)) {
    return;
  }

  // The public site and the not-found page are for reading only, so every other method is
  // refused here, whatever the path.
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    kit_->methodNotAllowed(w, "GET, HEAD");
    return;
  }

  answering.publicSite();
  if (public_->route(w, r)) return;
  kit_->notFound(w, r);
}

http::Placement Handler::Place(const http::Request& r) const {
  // The areas offered a request before the public site own addresses apart from its
  // files and prepared pages, so only the public site's table decides.
  if ((r.Method() != "GET" && r.Method() != "HEAD") || !kit_->hostAllowed(r.Host())) return http::Placement::Worker;
  return public_->placement(r);
}

std::string Handler::RouteLabel(const http::Request& r) const { return addresses_->LabelFor(r.Path(), r.RawQuery()); }

}  // namespace tavermoss::web
