// The server's configuration: every setting comes from an environment variable with the
// prefix TAVERMOSS_ or a built-in default, and every setting but the two payment
// credentials has a command-line flag that overrides it. Parse validates everything,
// including the rules that tie settings together, so a Config it returns is complete and
// consistent; the home organization is the one setting that may still be empty.
#pragma once

#include "base/error/error.h"
#include "base/netip/netip.h"
#include "web/commerce/mode.h"

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::config {

// The site's canonical origin: the default public origin, and the first default allowed
// host. Canonical page addresses use it whatever the configured public origin is.
inline constexpr std::string_view kCanonicalOrigin = "https://ferrolin.dev";

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8090";
inline constexpr std::string_view kDefaultAllowedHosts = "ferrolin.dev,localhost,127.0.0.1,[::1]";
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.0/8,::1/128";
inline constexpr std::string_view kDefaultDatabasePath = "/var/lib/tavermoss/ferrolin.sqlite";
inline constexpr std::string_view kDefaultMediaPath = "/var/lib/tavermoss/media";
inline constexpr std::string_view kDefaultStorefrontSlug = "store";
inline constexpr std::string_view kDefaultMerchantLegalName = "Ferrolin Studio";
inline constexpr std::chrono::nanoseconds kDefaultShutdownTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kMaxShutdownTimeout = std::chrono::minutes(5);

struct Config {
  std::string Listen;
  std::vector<std::string> AllowedHosts;            // lower case, no brackets, no port, unique
  std::vector<base::netip::Prefix> TrustedProxies;  // unique, masked
  std::string RequestLogPath;                       // empty: no request log
  std::string DatabasePath;
  std::string MediaPath;
  std::string PublicOrigin;        // exact HTTPS origin without a trailing "/"
  std::string HomeOrganizationID;  // may be empty here; the server refuses to start without it
  std::string StorefrontSlug;      // one lower-case path segment
  commerce::Mode StripeMode = commerce::Mode::Disabled;
  std::string SecretsKeyPath;  // empty: no sealing key
  std::string StripeSecretKey;
  std::string StripeWebhookSecret;
#ifdef TAVERMOSS_TEST_STRIPE_API
  // Test builds only: the loopback address of a Stripe stand-in, and the authority file
  // that its certificate chains to (the payment gateway accepts it only in test mode).
  std::string StripeTestAPIBase;
  std::string StripeTestCAFile;
#endif
  std::string MerchantLegalName;
  std::string MerchantOperatingName;
  std::string MerchantAddress;  // may span lines
  std::string TermsRevision, TermsURL;
  std::string PrivacyRevision, PrivacyURL;
  std::string RefundRevision, RefundURL;
  std::string ShippingRevision, ShippingURL;
  std::string CancellationRevision, CancellationURL;
  std::string SubscriptionRevision, SubscriptionURL;
  std::vector<std::string> ShippingRateIDs;  // at most five, unique
  std::string TaxMode;                       // "disabled", "manual" or "stripe"
  std::chrono::nanoseconds ShutdownTimeout{};
  bool EnableYsmerPreview = false;
  bool PrintVersion = false;
};

// One setting as an operator gives it: its environment variable (empty when only a flag
// sets it), its flag without the leading "-" (empty when only the environment sets it), and
// its built-in default as the environment would write it (empty: none).
struct Setting {
  std::string_view Env;
  std::string_view Flag;
  std::string_view Default;
};

// Every setting Parse reads, in the order of Config's fields; Parse takes each name and
// default from here, so this is the list an operator's reference must show.
std::span<const Setting> Settings();

// Reads one environment variable: its value, or "" when it is unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The process environment.
Getenv ProcessEnv();

// Reads the environment through getenv, then the flags in args (without the program name),
// and validates the result. The first problem found ends it; every error text begins
// "config: ". An empty getenv is an error.
base::Result<Config> Parse(std::span<const std::string> args, const Getenv& getenv);

// The building blocks of Parse, each with the error texts Parse reports.

// The trimmed value of name, or def when that is empty.
std::string envOr(const Getenv& getenv, std::string_view name, std::string_view def);
// "true" or "false" after trimming, in any letter case; name is used in the error.
base::Result<bool> parseExplicitBool(std::string_view name, std::string_view text);
// A comma-separated host allow-list.
base::Result<std::vector<std::string>> parseHosts(std::string_view text);
// A host:port whose host is localhost or a loopback address.
base::Result<void> validateLoopbackListen(std::string_view text);
// A comma-separated list of IP prefixes in CIDR form without host bits.
base::Result<std::vector<base::netip::Prefix>> parsePrefixes(std::string_view text);
// One lower-case URL segment that no application route uses.
base::Result<void> validateStorefrontSlug(std::string_view slug);
// A policy page's address on the public origin, written with the origin's scheme and host.
base::Result<std::string> normalizePolicyURL(std::string_view kind, std::string_view url, std::string_view origin);
// A comma-separated list of at most five shipping-rate identifiers.
base::Result<std::vector<std::string>> parseShippingRateIDs(std::string_view text);

}  // namespace tavermoss::config
