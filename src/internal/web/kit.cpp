// The kit's construction: the settings every area reads, the page scripts and the style
// sheet under their content-hashed addresses, and the base page view.
#include "internal/web/kit.h"

#include "base/crypto/crypto.h"
#include "base/embed/embed.h"
#include "base/encoding/encoding.h"
#include "internal/config/config.h"
#include "internal/site/embedded.h"
#include "vintra/sink.h"

#include <fmt/format.h>

namespace tavermoss::web {
namespace {

// Pages name the canonical origin; the configuration defaults the public origin to it.
static_assert(site::kCanonicalOrigin == config::kCanonicalOrigin);

using base::Result;

// The content types and cache lifetimes of served assets: a year and immutable for content-hashed
// addresses, whose address changes whenever their bytes do, and five minutes for an address whose
// bytes can change under it.
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCSS = "text/css; charset=utf-8";
constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";
constexpr std::string_view kShortCache = "public, max-age=300";

// The first 8 bytes of a SHA-256 digest in hex: the version part of an asset's address.
std::string addressDigest(std::string_view sha256) { return base::encoding::EncodeHex(sha256.substr(0, 8)); }

}  // namespace

// Looks the path up among the embedded files; an empty file is still found and comes back as a
// zero-length view, which only readNonEmpty refuses.
Result<std::string_view> readEmbedded(std::span<const base::embed::File> files, std::string_view path) {
  const base::embed::File* f = base::embed::Find(files, path);
  if (f == nullptr) return base::NewError(fmt::format("open {}: file does not exist", path));
  return f->data;
}

Result<std::string_view> readNonEmpty(std::span<const base::embed::File> files, std::string_view path) {
  auto data = readEmbedded(files, path);
  if (!data) return base::Wrap(data.error(), fmt::format("web: read embedded {}", path));
  if (data->empty()) return base::NewError(fmt::format("web: embedded {} is empty", path));
  return *data;
}

// Settings come by reference so the logger can be moved out of them. The kit keeps only a pointer
// to the clock, which the two limiters also read. A null random source falls back to the system's
// default.
RequestKit::RequestKit(KitSettings& s, const base::Clock& clock)
    : logger_(std::move(s.Logger)),
      platform_(s.Platform),
      commerceMode_(s.CommerceMode),
      clock_(&clock),
      random_(s.Random != nullptr ? s.Random : &base::SystemRandom::Default()),
      credentialLimiter_(kCredentialAttemptsPerSecond, kCredentialAttemptBurst, clock),
      editingLimiter_(kEditingCallsPerSecond, kEditingCallBurst, clock) {}

// The clock is chosen before construction because the limiters are built in the constructor. The
// steps then run in order, and TM_TRY returns the first failure, dropping the partly built kit:
// hosts, public origin, storefront paths, assets (the site's embedded files when none were given),
// anonymous navigation.
Result<std::unique_ptr<RequestKit>> RequestKit::New(KitSettings s) {
  const base::Clock& clock = s.Clock != nullptr ? *s.Clock : base::SystemClock::Default();
  std::unique_ptr<RequestKit> kit(new RequestKit(s, clock));
  kit->allowedHosts_ = TM_TRY(normalizedHosts(s.AllowedHosts));
  kit->publicOrigin_ = s.PublicOrigin.empty() ? std::string(site::kCanonicalOrigin) : std::move(s.PublicOrigin);
  kit->storefront_ = TM_TRY(newStorefrontPaths(s.StorefrontSlug));
  TM_TRY(kit->prepareAssets(s.Files.empty() ? site::EmbeddedFiles() : s.Files));
  TM_TRY(kit->prepareAnonymousNavigation());
  return kit;
}

// The three fragments are rendered once, here; index i must match the lookup in
// anonymousNavigation, where 0 has no current link, 1 has "register" and 2 has "login".
Result<void> RequestKit::prepareAnonymousNavigation() {
  // An anonymous visitor's links are "Register" and "Login"; no other key marks one.
  constexpr std::array<std::string_view, 3> keys = {"", "register", "login"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    site::AccountNavigationView view;
    // The navigation offers accounts only when platform state exists.
    view.AccountsEnabled = platform_ != nullptr;
    view.Current = std::string(keys[i]);
    vintra::StringSink fragment;
    TM_TRY(vintra::Render(base::Context::Background(), fragment, site::AccountNavigation(view)));
    anonymousNavigation_[i] = std::make_shared<const std::string>(fragment.Take());
  }
  return base::Ok();
}

// Any other key, for example "catalog", gets the fragment rendered without a current link.
std::shared_ptr<const std::string> RequestKit::anonymousNavigation(std::string_view current) const {
  if (current == "register") return anonymousNavigation_[1];
  if (current == "login") return anonymousNavigation_[2];
  return anonymousNavigation_[0];
}

Result<void> RequestKit::prepareAssets(std::span<const base::embed::File> files) {
  // Two digests are taken for each script. The first 8 bytes of the SHA-256 digest become 16 hex
  // digits in the address, as in "/assets/passkeys.<16 hex>.js". The SHA-384 digest,
  // base64-encoded, is the integrity value that pages put beside it.
  auto addScript = [this](std::string_view name, std::string_view data, pageScript& into) -> Result<void> {
    const std::string sha256 = TM_TRY(base::crypto::Sha256(data));
    const std::string sha384 = TM_TRY(base::crypto::Sha384(data));
    into.url = fmt::format("/assets/{}.{}.js", name, addressDigest(sha256));
    into.sri = "sha384-" + base::encoding::EncodeBase64Std(sha384);
    assets_[into.url] = newImmutable(data, std::string(kJavaScript), std::string(kImmutableCache), false);
    return base::Ok();
  };

  // The editing-keys script comes first and is read as is: it may be empty.
  const std::string_view keys = TM_TRY(readEmbedded(files, "assets/editing-keys.js"));
  TM_TRY(addScript("editing-keys", keys, scripts_.editingKeys));

  // The style sheet must not be empty, and it is served under two addresses with the same bytes.
  // Only the hashed address is given to the page view.
  const std::string_view css = TM_TRY(readNonEmpty(files, "assets/landing.css"));
  const std::string cssDigest = TM_TRY(base::crypto::Sha256(css));
  pageView_.StylesheetURL = "/assets/landing." + addressDigest(cssDigest) + ".css";
  // Older pages still name the unhashed address; it stays short-lived.
  assets_["/assets/landing.css"] = newImmutable(css, std::string(kCSS), std::string(kShortCache), false);
  assets_[pageView_.StylesheetURL] = newImmutable(css, std::string(kCSS), std::string(kImmutableCache), false);

  // Each of these scripts must exist and be non-empty at "assets/<name>.js". The first one that is
  // missing or empty stops start-up.
  const std::pair<std::string_view, pageScript*> scripts[] = {
      {"passkeys", &scripts_.passkeys},       {"access-admin", &scripts_.access},
      {"invitations", &scripts_.invitations}, {"content-admin", &scripts_.content},
      {"catalog-admin", &scripts_.catalog},   {"commerce-settings", &scripts_.commerce},
      {"order-admin", &scripts_.orders},
  };
  for (const auto& [name, into] : scripts) {
    const std::string_view data = TM_TRY(readNonEmpty(files, fmt::format("assets/{}.js", name)));
    TM_TRY(addScript(name, data, *into));
  }
  return base::Ok();
}

// The canonical address always uses the site's canonical origin, not the configured public origin.
// For example, the path "/about/" becomes the canonical origin followed by "/about/".
site::PageView RequestKit::pageViewFor(std::string_view path, std::string_view section) const {
  site::PageView v = pageView_;
  v.CanonicalURL = std::string(site::kCanonicalOrigin) + std::string(path);
  v.Current = std::string(section);
  return v;
}

}  // namespace tavermoss::web
