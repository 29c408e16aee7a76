/*
 * Builds a checked Config from environment variables and command-line flags. Each Setting names a
 * variable, a flag and a built-in default. Parse reads the variables first and makes each value
 * the default of its flag, so that a flag overrides the environment, which in turn overrides the
 * built-in default. Once the flags are parsed, the fields are normalized and validated one at a
 * time, and the first failure is returned. The public origin is settled before the policy URLs,
 * because those URLs are checked against it.
 */
#include "internal/config/config.h"

#include "base/duration/duration.h"
#include "base/flags/flags.h"
#include "base/text/text.h"
#include "base/url/rules.h"
#include "internal/config/reserved_slugs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tavermoss::config {
namespace {

using base::Result;

// Errors built here start with "config: ", the same prefix that the base::Wrap calls in Parse add
// to errors from other packages.
base::Error configError(std::string text) { return base::NewError("config: " + std::move(text)); }

std::string q(std::string_view s) { return base::text::Quote(s); }

std::string trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }
// Trims before lowering, so surrounding whitespace never reaches the comparison.
std::string trimLower(std::string_view s) { return base::text::ToLowerSimple(base::text::TrimSpace(s)); }

// Compiled on first use and kept for the life of the process.
const RE2& revisionPattern() {
  // The first character must be alphanumeric, followed by 2 to 127 more characters, so a revision
  // is 3 to 128 bytes long; "v1.2" matches, while "v1" and "-v12" do not.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.:-]{2,127}$");
  return re;
}
const RE2& shippingRatePattern() {
  // "shr_" plus 4 to 251 word characters gives IDs of 8 to 255 bytes; "shr_abcd" is the shortest
  // that matches.
  static const RE2 re("^shr_[A-Za-z0-9_]{4,251}$");
  return re;
}
const RE2& slugPattern() {
  // Runs of lowercase letters and digits joined by single hyphens: "my-shop" matches, while
  // "-shop", "shop-" and "my--shop" do not.
  static const RE2 re("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}

// Always returns at least one part, and the parts view into text, so text must outlive them. An
// empty text yields one empty part, and "a,,b," yields "a", "", "b", "", so callers detect empty
// entries themselves.
std::vector<std::string_view> splitComma(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

// A linear search; de-duplicating through it keeps each value at the position where it first
// appeared.
template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Absolute and lexically clean: no empty, "." or ".." segment and no trailing "/" (the root
// itself excepted), and no NUL, which no file name can hold. Such a path names one file by its text alone, so a later
// check of the path cannot be steered elsewhere by the way it is written.
bool cleanAbsolute(std::string_view path) {
  // Traced through the loop, "/var/db" yields the segments "var" and "db" and passes, while
  // "/var//db" fails on an empty segment and "/var/db/" fails at the trailing-slash test.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Folds only A to Z, with no locale, and compares every other byte exactly; "LocalHost" equals
// "localhost".
bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Text shown on order records: valid UTF-8 within a byte budget, NUL never, line breaks
// only where the record allows them.
bool recordText(std::string_view s, std::size_t minBytes, std::size_t maxBytes, bool multiline) {
  // The bounds count bytes, not characters. A minBytes of 0 lets a field be empty, and multiline
  // text is only checked for NUL.
  if (s.size() < minBytes || s.size() > maxBytes) return false;
  if (!base::text::ValidUTF8(s)) return false;
  if (multiline) return s.find('\0') == std::string_view::npos;
  return base::text::IsSingleLine(s);
}

// The settings, each named once: Parse reads the environment and defines the flags through
// these, and Settings lists them.
constexpr Setting kListen{"TAVERMOSS_LISTEN", "listen", kDefaultListen};
constexpr Setting kAllowedHosts{"TAVERMOSS_ALLOWED_HOSTS", "allowed-hosts", kDefaultAllowedHosts};
constexpr Setting kTrustedProxies{"TAVERMOSS_TRUSTED_PROXIES", "trusted-proxies", kDefaultTrustedProxies};
// An empty default means no request log unless one is set; Parse checks the path only when it is
// non-empty.
constexpr Setting kRequestLog{"TAVERMOSS_REQUEST_LOG", "request-log", ""};
constexpr Setting kDatabase{"TAVERMOSS_DATABASE_PATH", "database", kDefaultDatabasePath};
constexpr Setting kMedia{"TAVERMOSS_MEDIA_PATH", "media", kDefaultMediaPath};
constexpr Setting kPublicOrigin{"TAVERMOSS_PUBLIC_ORIGIN", "public-origin", kCanonicalOrigin};
constexpr Setting kHomeOrganization{"TAVERMOSS_HOME_ORGANIZATION_ID", "home-organization", ""};
constexpr Setting kStorefrontSlug{"TAVERMOSS_STOREFRONT_SLUG", "storefront-slug", kDefaultStorefrontSlug};
constexpr Setting kStripeMode{"TAVERMOSS_STRIPE_MODE", "stripe-mode", "disabled"};
constexpr Setting kSecretsKeyFile{"TAVERMOSS_SECRETS_KEY_FILE", "secrets-key-file", ""};
// The payment credentials have no flag: a command line is visible to every user of the host.
constexpr Setting kStripeSecretKey{"TAVERMOSS_STRIPE_SECRET_KEY", "", ""};
constexpr Setting kStripeWebhookSecret{"TAVERMOSS_STRIPE_WEBHOOK_SECRET", "", ""};
#ifdef TAVERMOSS_TEST_STRIPE_API
constexpr Setting kStripeTestAPIBase{"TAVERMOSS_TEST_STRIPE_API_BASE", "", ""};
constexpr Setting kStripeTestCAFile{"TAVERMOSS_TEST_STRIPE_CA_FILE", "", ""};
#endif
constexpr Setting kMerchantLegalName{"TAVERMOSS_MERCHANT_LEGAL_NAME", "merchant-legal-name", kDefaultMerchantLegalName};
constexpr Setting kMerchantOperatingName{"TAVERMOSS_MERCHANT_OPERATING_NAME", "merchant-operating-name", ""};
constexpr Setting kMerchantAddress{"TAVERMOSS_MERCHANT_ADDRESS", "merchant-address", ""};
constexpr Setting kShippingRateIDs{"TAVERMOSS_STRIPE_SHIPPING_RATE_IDS", "stripe-shipping-rate-ids", ""};
constexpr Setting kTaxMode{"TAVERMOSS_TAX_MODE", "tax-mode", "disabled"};
// This text goes through base::duration::Parse like any value taken from the environment.
constexpr Setting kShutdownTimeout{"TAVERMOSS_SHUTDOWN_TIMEOUT", "shutdown-timeout", "10s"};
constexpr Setting kYsmerPreview{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "enable-ysmer-preview", "false"};
// Has no variable, so it is only ever set by its flag, and Parse never reads it from the
// environment.
constexpr Setting kVersion{"", "version", "false"};

// One policy kind, where its two settings live in Config, and the settings themselves.
struct PolicyKind {
  std::string_view word;
  // Member pointers let one loop read, flag and check all six revision and URL pairs, rather than
  // repeating the code for each.
  std::string Config::*revision;
  std::string Config::*url;
  Setting revisionSetting;
  Setting urlSetting;
};

// kSettings lists these entries by index 0 to 5, so any kind added here must also be added there.
constexpr PolicyKind kPolicyKinds[] = {
    {"terms",
     &Config::TermsRevision,
     &Config::TermsURL,
     {"TAVERMOSS_TERMS_REVISION", "terms-revision", ""},
     {"TAVERMOSS_TERMS_URL", "terms-url", ""}},
    {"privacy",
     &Config::PrivacyRevision,
     &Config::PrivacyURL,
     {"TAVERMOSS_PRIVACY_REVISION", "privacy-revision", ""},
     {"TAVERMOSS_PRIVACY_URL", "privacy-url", ""}},
    {"refund",
     &Config::RefundRevision,
     &Config::RefundURL,
     {"TAVERMOSS_REFUND_REVISION", "refund-revision", ""},
     {"TAVERMOSS_REFUND_URL", "refund-url", ""}},
    {"shipping",
     &Config::ShippingRevision,
     &Config::ShippingURL,
     {"TAVERMOSS_SHIPPING_REVISION", "shipping-revision", ""},
     {"TAVERMOSS_SHIPPING_URL", "shipping-url", ""}},
    {"cancellation",
     &Config::CancellationRevision,
     &Config::CancellationURL,
     {"TAVERMOSS_CANCELLATION_REVISION", "cancellation-revision", ""},
     {"TAVERMOSS_CANCELLATION_URL", "cancellation-url", ""}},
    {"subscription",
     &Config::SubscriptionRevision,
     &Config::SubscriptionURL,
     {"TAVERMOSS_SUBSCRIPTION_REVISION", "subscription-revision", ""},
     {"TAVERMOSS_SUBSCRIPTION_URL", "subscription-url", ""}},
};

// In the order of Config's fields.
constexpr Setting kSettings[] = {
    kListen,
    kAllowedHosts,
    kTrustedProxies,
    kRequestLog,
    kDatabase,
    kMedia,
    kPublicOrigin,
    kHomeOrganization,
    kStorefrontSlug,
    kStripeMode,
    kSecretsKeyFile,
    kStripeSecretKey,
    kStripeWebhookSecret,
#ifdef TAVERMOSS_TEST_STRIPE_API
    kStripeTestAPIBase,
    kStripeTestCAFile,
#endif
    kMerchantLegalName,
    kMerchantOperatingName,
    kMerchantAddress,
    kPolicyKinds[0].revisionSetting,
    kPolicyKinds[0].urlSetting,
    kPolicyKinds[1].revisionSetting,
    kPolicyKinds[1].urlSetting,
    kPolicyKinds[2].revisionSetting,
    kPolicyKinds[2].urlSetting,
    kPolicyKinds[3].revisionSetting,
    kPolicyKinds[3].urlSetting,
    kPolicyKinds[4].revisionSetting,
    kPolicyKinds[4].urlSetting,
    kPolicyKinds[5].revisionSetting,
    kPolicyKinds[5].urlSetting,
    kShippingRateIDs,
    kTaxMode,
    kShutdownTimeout,
    kYsmerPreview,
    kVersion,
};

// The trimmed value of the setting's variable, or its default when that is empty.
std::string fromEnv(const Getenv& getenv, const Setting& s) { return envOr(getenv, s.Env, s.Default); }

// Go's %q of a list of texts: ["a" "b"].
std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Items are separated by single spaces, without commas, as in ["a" "b"].
    if (i > 0) out += ' ';
    out += q(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// The span refers to a static array, so it stays valid for the life of the process.
std::span<const Setting> Settings() { return kSettings; }

Getenv ProcessEnv() {
  return [](std::string_view name) -> std::string {
    // A variable that is unset and one set to the empty string both come back as the empty string,
    // so envOr treats them alike.
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
}

std::string envOr(const Getenv& getenv, std::string_view name, std::string_view def) {
  // A value of only whitespace also falls back to def; def itself is returned untrimmed.
  std::string value = trim(getenv(name));
  return value.empty() ? std::string(def) : value;
}

Result<bool> parseExplicitBool(std::string_view name, std::string_view text) {
  // Matching is case-insensitive after trimming, so "TRUE" is accepted, while "1", "yes" and the
  // empty text are refused.
  const std::string word = trimLower(text);
  if (word == "true") return true;
  if (word == "false") return false;
  return configError(fmt::format("{} must be exactly true or false", name));
}

Result<std::vector<std::string>> parseHosts(std::string_view text) {
  std::vector<std::string> hosts;
  for (std::string_view raw : splitComma(text)) {
    std::string host = trimLower(raw);
    if (host.empty()) return configError("allowed hosts contain an empty entry");
    // The view is given an explicit length of 7 so that the leading NUL is part of the set; a
    // plain string literal would end at that NUL and leave the set empty.
    if (host.find_first_of(std::string_view("\0/\\@*?#", 7)) != std::string::npos) {
      return configError(fmt::format("invalid allowed host {}", q(host)));
    }
    // A bracketed IPv6 literal is stored without its brackets: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      // "[]" would put the empty host on the list, and a request without a Host header
      // would then pass the host check.
      if (host.empty()) return configError("allowed hosts contain an empty entry");
    }
    // A colon left over is accepted only in a bare address: "::1" passes, "example.com:8080"
    // fails, and "[::1]:80" ends in "0", so it keeps its brackets and fails as well.
    if (host.find(':') != std::string::npos && !base::netip::ParseAddr(host)) {
      return configError(fmt::format("allowed host {} must not include a port", q(host)));
    }
    // Hosts are stored lowercased, and a repeat such as "Example.com,example.com" is kept only
    // once.
    if (!contains(hosts, host)) hosts.push_back(std::move(host));
  }
  return hosts;
}

Result<void> validateLoopbackListen(std::string_view text) {
  auto split = base::netip::SplitHostPort(text);
  if (!split) return base::Wrap(split.error(), "config: listen address");
  const std::string& host = split->host;
  bool loopback = asciiEqualFold(host, "localhost");
  if (!loopback) {
    auto addr = base::netip::ParseAddr(host);
    loopback = addr && addr->IsLoopback();
  }
  if (!loopback) return configError(fmt::format("refusing non-loopback listen host {}", q(host)));
  // The host is checked before the port, so a remote host with a bad port reports the host.
  if (!base::netip::ParsePort(split->port)) {
    return configError(fmt::format("invalid listen port {}", q(split->port)));
  }
  return base::Ok();
}

Result<std::vector<base::netip::Prefix>> parsePrefixes(std::string_view text) {
  std::vector<base::netip::Prefix> prefixes;
  for (std::string_view raw : splitComma(text)) {
    const std::string entry = trim(raw);
    if (entry.empty()) return configError("trusted proxies contain an empty entry");
    auto prefix = base::netip::ParsePrefix(entry);
    // A prefix with host bits set (10.0.0.1/8) is refused rather than masked: it is more
    // likely a typo for a single address than a network the operator meant to trust.
    if (!prefix || !prefix->Addr().Zone().empty() || !(prefix->Masked() == *prefix)) {
      return configError(fmt::format("invalid trusted proxy prefix {}", q(entry)));
    }
    // Duplicates are dropped by prefix value, keeping the order of first appearance.
    if (!contains(prefixes, *prefix)) prefixes.push_back(*prefix);
  }
  return prefixes;
}

Result<void> validateStorefrontSlug(std::string_view slug) {
  // The 63-byte cap and the pattern are checked before the reserved-name lookup, which therefore
  // only sees well-formed slugs.
  if (slug.empty() || slug.size() > 63 || !RE2::FullMatch(slug, slugPattern())) {
    return configError("storefront slug must be one lowercase URL segment");
  }
  if (IsReservedStorefrontSlug(slug)) {
    return configError(fmt::format("storefront slug {} conflicts with an application route", q(slug)));
  }
  return base::Ok();
}

Result<std::string> normalizePolicyURL(std::string_view kind, std::string_view url, std::string_view origin) {
  // The library's errors are reduced to two messages: a foreign origin gets its own message, and
  // every other failure gets the general one, tagged with the policy kind.
  auto normalized = base::url::NormalizePolicyURL(url, origin);
  if (normalized) return std::move(*normalized);
  if (normalized.error().Is(base::url::ErrPolicyURLForeignOrigin)) {
    return configError(fmt::format("{} policy URL must use the configured public origin", kind));
  }
  return configError(fmt::format("{} policy URL must be an absolute HTTPS URL without query or fragment", kind));
}

Result<std::vector<std::string>> parseShippingRateIDs(std::string_view text) {
  std::vector<std::string> ids;
  // Empty text means no IDs. Text of only spaces still reaches the loop, trims to "" and fails the
  // pattern.
  if (text.empty()) return ids;
  for (std::string_view raw : splitComma(text)) {
    std::string id = trim(raw);
    if (!RE2::FullMatch(id, shippingRatePattern())) return configError("Stripe shipping rate IDs are invalid");
    if (!contains(ids, id)) ids.push_back(std::move(id));
  }
  // The limit is applied after duplicates are removed, so six copies of one ID count as one.
  if (ids.size() > 5) return configError("at most five Stripe shipping rate IDs are allowed");
  return ids;
}

Result<Config> Parse(std::span<const std::string> args, const Getenv& getenv) {
  // An empty getenv function is refused before any call to it.
  if (!getenv) return configError("nil environment reader");

  // The environment first: each value here becomes the default of its flag below, so a
  // flag overrides the environment, which overrides the built-in default.
  Config cfg;
  std::string allowedHosts = fromEnv(getenv, kAllowedHosts);
  std::string trustedProxies = fromEnv(getenv, kTrustedProxies);
  std::string stripeMode = fromEnv(getenv, kStripeMode);
  std::string shippingRates = fromEnv(getenv, kShippingRateIDs);
  const std::string shutdownText = fromEnv(getenv, kShutdownTimeout);
  const std::string previewText = fromEnv(getenv, kYsmerPreview);
  cfg.Listen = fromEnv(getenv, kListen);
  cfg.RequestLogPath = fromEnv(getenv, kRequestLog);
  cfg.DatabasePath = fromEnv(getenv, kDatabase);
  cfg.MediaPath = fromEnv(getenv, kMedia);
  cfg.PublicOrigin = fromEnv(getenv, kPublicOrigin);
  cfg.HomeOrganizationID = fromEnv(getenv, kHomeOrganization);
  // Lowered here so the flag default shows the normalized slug; it is trimmed and lowered again
  // after parsing because a flag value arrives raw.
  cfg.StorefrontSlug = base::text::ToLowerSimple(fromEnv(getenv, kStorefrontSlug));
  cfg.SecretsKeyPath = fromEnv(getenv, kSecretsKeyFile);
  cfg.StripeSecretKey = fromEnv(getenv, kStripeSecretKey);
  cfg.StripeWebhookSecret = fromEnv(getenv, kStripeWebhookSecret);
#ifdef TAVERMOSS_TEST_STRIPE_API
  cfg.StripeTestAPIBase = fromEnv(getenv, kStripeTestAPIBase);
  cfg.StripeTestCAFile = fromEnv(getenv, kStripeTestCAFile);
#endif
  cfg.MerchantLegalName = fromEnv(getenv, kMerchantLegalName);
  cfg.MerchantOperatingName = fromEnv(getenv, kMerchantOperatingName);
  cfg.MerchantAddress = fromEnv(getenv, kMerchantAddress);
  for (const PolicyKind& kind : kPolicyKinds) {
    cfg.*kind.revision = fromEnv(getenv, kind.revisionSetting);
    cfg.*kind.url = fromEnv(getenv, kind.urlSetting);
  }
  // Lowered for the flag default, then normalized again after parsing for the same reason as the
  // slug.
  cfg.TaxMode = base::text::ToLowerSimple(fromEnv(getenv, kTaxMode));

  // These three are judged as the environment gives them even when a flag replaces them:
  // a broken variable is a broken deployment, whatever this one command line says.
  auto shutdown = base::duration::Parse(shutdownText);
  if (!shutdown) return base::Wrap(shutdown.error(), "config: TAVERMOSS_SHUTDOWN_TIMEOUT");
  auto preview = parseExplicitBool("TAVERMOSS_ENABLE_YSMER_PREVIEW", previewText);
  if (!preview) return preview.error();
  // Only checked here; the mode is parsed again after the flags, from whichever value won.
  if (auto mode = commerce::ParseMode(stripeMode); !mode) {
    return base::Wrap(mode.error(), "config: TAVERMOSS_STRIPE_MODE");
  }

  // Each flag's default is the value already read from the environment, so a flag that is absent
  // leaves that value in place.
  base::flags::FlagSet fs("tavermoss");
  fs.StringVar(&cfg.Listen, kListen.Flag, cfg.Listen, "loopback listen address");
  fs.StringVar(&allowedHosts, kAllowedHosts.Flag, allowedHosts, "comma-separated HTTP Host allowlist");
  fs.StringVar(&trustedProxies, kTrustedProxies.Flag, trustedProxies, "comma-separated trusted reverse-proxy CIDRs");
  fs.StringVar(&cfg.RequestLogPath, kRequestLog.Flag, cfg.RequestLogPath,
               "optional absolute structured request log path");
  fs.StringVar(&cfg.DatabasePath, kDatabase.Flag, cfg.DatabasePath, "absolute persistent SQLite database path");
  fs.StringVar(&cfg.MediaPath, kMedia.Flag, cfg.MediaPath, "absolute persistent media directory");
  fs.StringVar(&cfg.PublicOrigin, kPublicOrigin.Flag, cfg.PublicOrigin, "exact public HTTPS origin");
  fs.StringVar(&cfg.HomeOrganizationID, kHomeOrganization.Flag, cfg.HomeOrganizationID,
               "configured Ferrolin organization ID");
  fs.StringVar(&cfg.StorefrontSlug, kStorefrontSlug.Flag, cfg.StorefrontSlug,
               "single URL segment used as the storefront base path");
  fs.StringVar(&stripeMode, kStripeMode.Flag, stripeMode, "Stripe payment mode: disabled, test, or live");
  fs.StringVar(&cfg.SecretsKeyPath, kSecretsKeyFile.Flag, cfg.SecretsKeyPath,
               "absolute path to the database settings sealing key");
  fs.StringVar(&cfg.MerchantLegalName, kMerchantLegalName.Flag, cfg.MerchantLegalName,
               "merchant identity displayed on order records");
  fs.StringVar(&cfg.MerchantOperatingName, kMerchantOperatingName.Flag, cfg.MerchantOperatingName,
               "optional merchant operating name displayed on order records");
  fs.StringVar(&cfg.MerchantAddress, kMerchantAddress.Flag, cfg.MerchantAddress,
               "merchant address displayed on order records");
  for (const PolicyKind& kind : kPolicyKinds) {
    std::string& revision = cfg.*kind.revision;
    std::string& url = cfg.*kind.url;
    fs.StringVar(&revision, kind.revisionSetting.Flag, revision, fmt::format("accepted {} policy revision", kind.word));
    fs.StringVar(&url, kind.urlSetting.Flag, url, fmt::format("same-origin HTTPS {} policy URL", kind.word));
  }
  fs.StringVar(&shippingRates, kShippingRateIDs.Flag, shippingRates,
               "comma-separated Stripe shipping rate IDs for Canadian merchandise");
  fs.StringVar(&cfg.TaxMode, kTaxMode.Flag, cfg.TaxMode, "explicit tax mode: disabled, manual, or stripe");
  // The parsed environment value is the default, so a valid variable and a missing flag yield that
  // duration.
  fs.DurationVar(&cfg.ShutdownTimeout, kShutdownTimeout.Flag, *shutdown, "graceful shutdown deadline");
  fs.BoolVar(&cfg.EnableYsmerPreview, kYsmerPreview.Flag, *preview,
             "serve private Brindle Ysmer preview and vanity routes");
  // The default is fixed at false, because this setting has no variable.
  fs.BoolVar(&cfg.PrintVersion, kVersion.Flag, false, "print version and exit");

  if (auto parsed = fs.Parse(args); !parsed) return base::Wrap(parsed.error(), "config: flags");
  // Leftover arguments are listed in quoted form, so empty or space-filled ones stay visible in
  // the message.
  if (!fs.Args().empty()) return configError("unexpected positional arguments: " + quoteList(fs.Args()));

  auto mode = commerce::ParseMode(stripeMode);
  if (!mode) return base::Wrap(mode.error(), "config: Stripe payment mode");
  cfg.StripeMode = *mode;

  // The host list is built before the listen check, and each TM_TRY returns the first error it
  // meets.
  cfg.AllowedHosts = TM_TRY(parseHosts(allowedHosts));
  TM_TRY(validateLoopbackListen(cfg.Listen));
  cfg.TrustedProxies = TM_TRY(parsePrefixes(trustedProxies));

  // The request log and the secrets key file are optional, so an empty path skips their check. The
  // database and media paths are required: a flag such as --database= empties the path, which then
  // fails here.
  if (!cfg.RequestLogPath.empty() && !cleanAbsolute(cfg.RequestLogPath)) {
    return configError("request log path must be clean and absolute");
  }
  if (!cleanAbsolute(cfg.DatabasePath)) return configError("database path must be clean and absolute");
  if (!cleanAbsolute(cfg.MediaPath)) return configError("media path must be clean and absolute");
  if (!cfg.SecretsKeyPath.empty() && !cleanAbsolute(cfg.SecretsKeyPath)) {
    return configError("secrets key file path must be clean and absolute");
  }

  auto origin = base::url::ExactHTTPSOrigin(cfg.PublicOrigin);
  if (!origin) return configError("public origin must be an exact HTTPS origin");
  // The origin is replaced by its exact form before the policy URLs below are compared with it.
  cfg.PublicOrigin = std::move(*origin);

  // Trimmed and lowered again because a flag value replaces the one normalized from the
  // environment.
  cfg.StorefrontSlug = trimLower(cfg.StorefrontSlug);
  TM_TRY(validateStorefrontSlug(cfg.StorefrontSlug));

  cfg.MerchantLegalName = trim(cfg.MerchantLegalName);
  // The legal name must be 1 to 200 bytes on one line; the operating name may be empty, and the
  // address may be empty or up to 2000 bytes with line breaks.
  if (!recordText(cfg.MerchantLegalName, 1, 200, false)) return configError("merchant legal name is invalid");
  cfg.MerchantOperatingName = trim(cfg.MerchantOperatingName);
  cfg.MerchantAddress = trim(cfg.MerchantAddress);
  if (!recordText(cfg.MerchantOperatingName, 0, 200, false) || !recordText(cfg.MerchantAddress, 0, 2000, true)) {
    return configError("merchant order identity is invalid");
  }

  for (const PolicyKind& kind : kPolicyKinds) {
    const std::string& revision = cfg.*kind.revision;
    std::string& url = cfg.*kind.url;
    // A revision is checked only when present. The pair test then refuses, for example, a terms
    // revision that has no terms URL.
    if (!revision.empty() && !RE2::FullMatch(revision, revisionPattern())) {
      return configError(fmt::format("{} revision is invalid", kind.word));
    }
    if (revision.empty() != url.empty()) {
      return configError(fmt::format("{} policy revision and URL must be configured together", kind.word));
    }
    // The stored URL becomes its normalized form, checked against the public origin settled above.
    if (!url.empty()) url = TM_TRY(normalizePolicyURL(kind.word, url, cfg.PublicOrigin));
  }

  // The address check above allows an empty address; live mode is the one case that requires it.
  if (cfg.StripeMode == commerce::Mode::Live && cfg.MerchantAddress.empty()) {
    return configError("live commerce requires a merchant address");
  }

  // shippingRates holds the flag value if one was given, otherwise the trimmed environment value.
  cfg.ShippingRateIDs = TM_TRY(parseShippingRateIDs(shippingRates));

  // Normalized again because a flag may have replaced the value that was lowered before parsing.
  cfg.TaxMode = trimLower(cfg.TaxMode);
  if (cfg.TaxMode != "disabled" && cfg.TaxMode != "manual" && cfg.TaxMode != "stripe") {
    return configError("tax mode must be disabled, manual, or stripe");
  }

  // The two credentials are set together or not at all; setting only one is refused.
  if (cfg.StripeSecretKey.empty() != cfg.StripeWebhookSecret.empty()) {
    return configError("Stripe API and webhook credentials must be configured together");
  }
  // Test and live modes need either the credentials from the environment or a secrets key file;
  // disabled mode needs neither.
  if (cfg.StripeMode != commerce::Mode::Disabled && cfg.StripeSecretKey.empty() && cfg.SecretsKeyPath.empty()) {
    return configError(
        "Stripe credentials or a secrets key file are required when Stripe payment mode is test or live");
  }

  // A zero or negative duration such as "0s" or "-1s" is refused, as is anything above
  // kMaxShutdownTimeout.
  if (cfg.ShutdownTimeout <= std::chrono::nanoseconds::zero() || cfg.ShutdownTimeout > kMaxShutdownTimeout) {
    return configError("shutdown timeout must be greater than zero and at most 5m");
  }
  return cfg;
}

}  // namespace tavermoss::config
