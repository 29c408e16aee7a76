#include "internal/web/handler.h"

#include "base/crypto/crypto.h"
#include "base/embed/embed.h"
#include "base/encoding/encoding.h"
#include "internal/config/config.h"
#include "internal/site/chrome.h"
#include "internal/site/embedded.h"
#include "vintra/sink.h"

#include <fmt/format.h>

#include <utility>

namespace tavermoss::web {
namespace {

// Pages name the canonical origin; the configuration defaults the public origin to it.
static_assert(site::kCanonicalOrigin == config::kCanonicalOrigin);

using base::Result;

constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCSS = "text/css; charset=utf-8";
constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";
constexpr std::string_view kShortCache = "public, max-age=300";

std::string hexDigest(std::string_view digest) { return base::encoding::EncodeHex(digest); }

// The embedded file at path, or the error a file system gives for a missing file.
Result<std::string_view> readEmbedded(std::span<const base::embed::File> files, std::string_view path) {
  const base::embed::File* f = base::embed::Find(files, path);
  if (f == nullptr) return base::NewError(fmt::format("open {}: file does not exist", path));
  return f->data;
}

// A page script under its content-hashed address, with its integrity digest.
struct hashedScript {
  std::string url;
  std::string sri;
  std::string_view data;
};

Result<hashedScript> hashScript(std::string_view name, std::string_view data) {
  const std::string sha256 = TM_TRY(base::crypto::Sha256(data));
  const std::string sha384 = TM_TRY(base::crypto::Sha384(data));
  return hashedScript{
      .url = fmt::format("/assets/{}.{}.js", name, hexDigest(std::string_view(sha256).substr(0, 8))),
      .sri = "sha384-" + base::encoding::EncodeBase64Std(sha384),
      .data = data,
  };
}

}  // namespace

std::string strongETag(std::string_view body) {
  // SHA-256 of bytes in memory cannot fail short of the library being unusable, in which
  // case no response could be made at all.
  auto digest = base::crypto::Sha256(body);
  return "\"" + (digest ? hexDigest(*digest) : std::string()) + "\"";
}

immutableResponse newImmutable(std::string_view body, std::string contentType, std::string cache, bool noIndex) {
  immutableResponse r;
  r.contentType = std::move(contentType);
  r.body = std::make_shared<const std::string>(body);
  r.etag = strongETag(body);
  r.cache = std::move(cache);
  r.noIndex = noIndex;
  return r;
}

Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                   bool noIndex) {
  vintra::StringSink sink;
  TM_TRY(vintra::Render(base::Context::Background(), sink, c));
  immutableResponse r;
  r.contentType = std::move(contentType);
  r.cache = std::move(cache);
  r.noIndex = noIndex;
  std::string body = sink.Take();
  // A page with the account-navigation slot is spliced on every answer and its ETag taken
  // over the spliced bytes (writeStatus); hashing it here as well would be wasted work on
  // every per-request page.
  if (!r.contentType.starts_with("text/html") || body.find(site::kAccountNavigationStart) == std::string::npos) {
    r.etag = strongETag(body);
  }
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Result<std::unique_ptr<Handler>> Handler::New(Options opts) {
  return build(std::move(opts), site::EmbeddedFiles(), base::SystemClock::Default(), base::SystemRandom::Default());
}

Result<std::unique_ptr<Handler>> Handler::build(Options opts, std::span<const base::embed::File> files,
                                                const base::Clock& clock, base::Random& random) {
  std::unique_ptr<Handler> h(new Handler());
  h->clock_ = &clock;
  h->random_ = &random;

  // Logger: without one, records go nowhere.
  h->logger_ = opts.Logger ? *opts.Logger : base::log::Logger::Discard();

  // Hosts.
  h->allowedHosts_ = TM_TRY(normalizedHosts(opts.AllowedHosts));

  // Public origin.
  h->publicOrigin_ = opts.PublicOrigin.empty() ? std::string(site::kCanonicalOrigin) : opts.PublicOrigin;

  // Storefront.
  h->storefront_ = TM_TRY(newStorefrontPaths(opts.StorefrontSlug));

  // Settings.
  h->preview_ = opts.Preview;
  h->platform_ = opts.Platform;
  h->commerceMode_ = opts.CommerceMode;
  h->merchant_ = std::move(opts.Merchant);
  h->taxMode_ = std::move(opts.TaxMode);
  h->shippingRateIDs_ = std::move(opts.ShippingRateIDs);

  // Limiters, each keeping at most 4096 keys.
  h->credentialLimiter_ = websec::NewLimiter(0.2, 8, clock);
  h->editingLimiter_ = websec::NewLimiter(5, 30, clock);

  // Scripts and the style sheet. The editing-keys script comes first and is read as is.
  {
    const std::string_view data = TM_TRY(readEmbedded(files, "assets/editing-keys.js"));
    hashedScript s = TM_TRY(hashScript("editing-keys", data));
    h->public_[s.url] = newImmutable(s.data, std::string(kJavaScript), std::string(kImmutableCache), false);
    h->editingKeysScriptURL_ = std::move(s.url);
    h->editingKeysScriptSRI_ = std::move(s.sri);
  }

  auto readNonEmpty = [&files](std::string_view path) -> Result<std::string_view> {
    auto data = readEmbedded(files, path);
    if (!data) return base::Error::WrapText(data.error(), fmt::format("web: read embedded {}: {}", path, data.error().Message()));
    if (data->empty()) return base::NewError(fmt::format("web: embedded {} is empty", path));
    return *data;
  };

  std::string stylesheetURL;
  {
    const std::string_view css = TM_TRY(readNonEmpty("assets/landing.css"));
    const std::string sha256 = TM_TRY(base::crypto::Sha256(css));
    stylesheetURL = "/assets/landing." + hexDigest(std::string_view(sha256).substr(0, 8)) + ".css";
    // Older pages still name the unhashed address; it stays short-lived.
    h->public_["/assets/landing.css"] = newImmutable(css, std::string(kCSS), std::string(kShortCache), false);
    h->public_[stylesheetURL] = newImmutable(css, std::string(kCSS), std::string(kImmutableCache), false);
  }

  struct scriptSlot {
    std::string_view name;
    std::string* url;
    std::string* sri;
  };
  const scriptSlot scripts[] = {
      {"passkeys", &h->passkeyScriptURL_, &h->passkeyScriptSRI_},
      {"access-admin", &h->accessScriptURL_, &h->accessScriptSRI_},
      {"invitations", &h->invitationScriptURL_, &h->invitationScriptSRI_},
      {"content-admin", &h->contentScriptURL_, &h->contentScriptSRI_},
      {"catalog-admin", &h->catalogScriptURL_, &h->catalogScriptSRI_},
      {"commerce-settings", &h->commerceScriptURL_, &h->commerceScriptSRI_},
      {"order-admin", &h->orderScriptURL_, &h->orderScriptSRI_},
  };
  for (const scriptSlot& slot : scripts) {
    const std::string_view data = TM_TRY(readNonEmpty(fmt::format("assets/{}.js", slot.name)));
    hashedScript s = TM_TRY(hashScript(slot.name, data));
    h->public_[s.url] = newImmutable(s.data, std::string(kJavaScript), std::string(kImmutableCache), false);
    *slot.url = std::move(s.url);
    *slot.sri = std::move(s.sri);
  }

  // The base page view every page starts from.
  h->pageView_ = site::PageView{};
  h->pageView_.StylesheetURL = stylesheetURL;

  // The landing view, the fixed pages, the start-up feed, the product and module pages.
  TM_TRY(h->prerenderPublicPages());

  // Static public files.
  struct publicFile {
    std::string_view path;
    std::string_view file;
    std::string_view contentType;
    bool noIndex;
  };
  const publicFile publicFiles[] = {
      {"/assets/favicon.svg", "assets/favicon.svg", "image/svg+xml", false},
      {"/brindle-ysmer/assets/site.css", "assets/ysmer.css", kCSS, true},
      {"/llms.txt", "public/llms.txt", "text/plain; charset=utf-8", false},
      {"/robots.txt", "public/robots.txt", "text/plain; charset=utf-8", false},
      {"/sitemap.xml", "public/sitemap.xml", "application/xml; charset=utf-8", false},
  };
  for (const publicFile& f : publicFiles) {
    const std::string_view data = TM_TRY(readNonEmpty(f.file));
    h->public_[std::string(f.path)] =
        newImmutable(data, std::string(f.contentType), std::string(kShortCache), f.noIndex);
  }

  h->ready_.store(true);
  return h;
}

void Handler::MarkNotReady() { ready_.store(false); }

site::PageView Handler::pageViewFor(std::string_view path, std::string_view section) const {
  site::PageView v = pageView_;
  v.CanonicalURL = std::string(site::kCanonicalOrigin) + std::string(path);
  v.Current = std::string(section);
  return v;
}

}  // namespace tavermoss::web
