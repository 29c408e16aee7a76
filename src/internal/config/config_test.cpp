/*
 * Checks Parse and its helpers against an in-memory environment. Each test builds a map from
 * variable names to values, turns it into a Getenv with fromMap, and calls Parse through parse or
 * mustParse with an argument list that leaves out the program name. The Refusals table fixes every
 * rejection to its exact text, and its cases that break two rules at once fix which check Parse
 * makes first. The other tests fix defaults, flag precedence, trimming and case folding, the
 * accepted edge of each rule, how policy addresses are rewritten, and the payment rules. kLive and
 * with let a case start from a valid live configuration and change one setting.
 */
#include "internal/config/config.h"

#include "internal/site/chrome.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavermoss::config {
namespace {

using namespace std::string_literals;

using Env = std::map<std::string, std::string, std::less<>>;
using Args = std::vector<std::string>;

// The lambda captures its own copy of env, so the reader stays valid after the caller's map is
// gone. The transparent comparator std::less<> lets find look up the string_view without building
// a std::string. A name missing from the map reads as "", which is what Getenv promises for an
// unset variable.
Getenv fromMap(const Env& env) {
  return [env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Shorthand for Parse with a map-backed environment. args defaults to empty because most cases set
// only variables.
base::Result<Config> parse(const Env& env, const Args& args = {}) { return Parse(args, fromMap(env)); }

// When Parse refuses, this records a non-fatal failure carrying Parse's message and still returns
// a default Config. The caller's own field checks then run and report their mismatches instead of
// reading from an empty result. EXPECT_TRUE is used because, unlike ASSERT_TRUE, it can appear in
// a function that returns a value.
Config mustParse(const Env& env, const Args& args = {}) {
  auto cfg = parse(env, args);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : Config{};
}

// Payment settings that satisfy every rule of live mode, so a case can break one of them.
const Env kLive = {{"TAVERMOSS_STRIPE_MODE", "live"},
                   {"TAVERMOSS_STRIPE_SECRET_KEY", "sk_live_0123456789abcdef"},
                   {"TAVERMOSS_STRIPE_WEBHOOK_SECRET", "whsec_0123456789abcdef"},
                   {"TAVERMOSS_MERCHANT_ADDRESS", "1 Quay Street\nHalifax"}};

// base is taken by value, so the caller's map is never changed. Each key in more replaces or adds
// an entry. Setting a key to "" therefore overrides a kLive value, and the fake reader returns an
// empty value the same way it does for an unset one.
Env with(Env base, const Env& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// With no variables and no flags, every field must equal its default. HomeOrganizationID stays
// empty because Parse itself does not require it.
TEST(Parse, DefaultsWithoutVariablesOrArguments) {
  const Config cfg = mustParse({});
  EXPECT_EQ(cfg.Listen, "127.0.0.1:8090");
  // The default list's bracketed IPv6 loopback comes back without brackets, since AllowedHosts
  // stores bare hosts.
  EXPECT_EQ(cfg.AllowedHosts, (std::vector<std::string>{"ferrolin.dev", "localhost", "127.0.0.1", "::1"}));
  // ASSERT_EQ ends the test on a wrong count, so the two indexings below never read past the
  // vector.
  ASSERT_EQ(cfg.TrustedProxies.size(), 2u);
  EXPECT_EQ(cfg.TrustedProxies[0].String(), "127.0.0.0/8");
  EXPECT_EQ(cfg.TrustedProxies[1].String(), "::1/128");
  EXPECT_EQ(cfg.RequestLogPath, "");
  EXPECT_EQ(cfg.DatabasePath, "/var/lib/tavermoss/ferrolin.sqlite");
  EXPECT_EQ(cfg.MediaPath, "/var/lib/tavermoss/media");
  EXPECT_EQ(cfg.PublicOrigin, "https://ferrolin.dev");
  EXPECT_EQ(cfg.HomeOrganizationID, "");
  EXPECT_EQ(cfg.StorefrontSlug, "store");
  EXPECT_EQ(cfg.StripeMode, commerce::Mode::Disabled);
  EXPECT_EQ(cfg.SecretsKeyPath, "");
  // Compared against the constant rather than a literal, so the test follows any change to
  // kDefaultMerchantLegalName.
  EXPECT_EQ(cfg.MerchantLegalName, kDefaultMerchantLegalName);
  EXPECT_EQ(cfg.MerchantOperatingName, "");
  EXPECT_EQ(cfg.MerchantAddress, "");
  EXPECT_EQ(cfg.TermsURL, "");
  EXPECT_TRUE(cfg.ShippingRateIDs.empty());
  EXPECT_EQ(cfg.TaxMode, "disabled");
  // Ten seconds lies inside the accepted range, which ends at kMaxShutdownTimeout.
  EXPECT_EQ(cfg.ShutdownTimeout, std::chrono::seconds(10));
  EXPECT_FALSE(cfg.EnableYsmerPreview);
  EXPECT_FALSE(cfg.PrintVersion);
}

TEST(Parse, CanonicalOriginIsTheOneThePagesUse) {
  EXPECT_EQ(kCanonicalOrigin, site::kCanonicalOrigin);
  EXPECT_TRUE(
      std::string_view(kDefaultAllowedHosts).starts_with(kCanonicalOrigin.substr(std::string_view("https://").size())));
}

// A default-constructed std::function is empty. Parse must refuse it with its own message before
// any setting is read.
TEST(Parse, RequiresAnEnvironmentReader) {
  auto cfg = Parse({}, Getenv{});
  // ASSERT_FALSE stops the test before error() is called on a result that holds a Config.
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "config: nil environment reader");
}

// Every refusal of Parse, with its exact text. Cases that break two rules at once show
// which is judged first.
TEST(Parse, Refusals) {
  // Each long value is one character past the limit that AcceptsTheEdgesOfEachRule accepts: 64
  // slug characters against 63, 201 name characters against 200, and 2001 address characters
  // against 2000.
  const std::string longSlug(64, 'a');
  const std::string longName(201, 'n');
  const std::string longAddress(2001, 'a');
  // Six distinct identifiers that each pass the per-ID check, so only the limit of five can refuse
  // them.
  const std::string sixRates = "shr_aaaa,shr_bbbb,shr_cccc,shr_dddd,shr_eeee,shr_ffff";
  // name labels a failure in the output. want is the whole expected error text, "config: " prefix
  // included. The expected texts show, for example, that a refused host is quoted after
  // lower-casing and that a NUL is quoted as \x00.
  struct Case {
    std::string name;
    Env env;
    Args args;
    std::string want;
  };
  // Where two rules meet in one case, the earlier check wins. Fixed here: shutdown env before
  // preview env before mode env, all before any flag. A flag error comes before positional
  // arguments, which come before any value check. The mode flag comes before hosts, hosts before
  // listen, listen before proxies, the request log before the database, and the secrets key before
  // the origin. The legal name comes before the rest of the merchant identity, refund before
  // subscription, policies before the live address, rates before the tax mode, and credentials
  // before the shutdown range.
  const std::vector<Case> cases = {
      // The environment's shutdown time-out, preview switch and payment mode are judged
      // even when a flag replaces them, in this order, before any flag is read.
      {"shutdown env",
       {{"TAVERMOSS_SHUTDOWN_TIMEOUT", "soon"}},
       {},
       R"(config: TAVERMOSS_SHUTDOWN_TIMEOUT: time: invalid duration "soon")"},
      {"shutdown env without unit, flag valid",
       {{"TAVERMOSS_SHUTDOWN_TIMEOUT", "10"}},
       {"-shutdown-timeout=5s"},
       R"(config: TAVERMOSS_SHUTDOWN_TIMEOUT: time: missing unit in duration "10")"},
      {"preview env 1",
       {{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "1"}},
       {},
       "config: TAVERMOSS_ENABLE_YSMER_PREVIEW must be exactly true or false"},
      {"preview env yes, flag valid",
       {{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "yes"}},
       {"-enable-ysmer-preview=false"},
       "config: TAVERMOSS_ENABLE_YSMER_PREVIEW must be exactly true or false"},
      {"mode env, flag valid",
       {{"TAVERMOSS_STRIPE_MODE", "paypal"}},
       {"-stripe-mode=disabled"},
       "config: TAVERMOSS_STRIPE_MODE: commerce: mode must be disabled, test, or live"},
      {"shutdown before preview",
       {{"TAVERMOSS_SHUTDOWN_TIMEOUT", "x"}, {"TAVERMOSS_ENABLE_YSMER_PREVIEW", "1"}},
       {},
       R"(config: TAVERMOSS_SHUTDOWN_TIMEOUT: time: invalid duration "x")"},
      {"preview before mode",
       {{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "on"}, {"TAVERMOSS_STRIPE_MODE", "x"}},
       {},
       "config: TAVERMOSS_ENABLE_YSMER_PREVIEW must be exactly true or false"},
      {"env mode before flags",
       {{"TAVERMOSS_STRIPE_MODE", "x"}},
       {"-nope"},
       "config: TAVERMOSS_STRIPE_MODE: commerce: mode must be disabled, test, or live"},

      // The flag grammar.
      {"undefined flag", {}, {"-nope"}, "config: flags: flag provided but not defined: -nope"},
      {"admin with two dashes", {}, {"--admin"}, "config: flags: flag provided but not defined: -admin"},
      {"no flag for the secret key",
       {},
       {"-stripe-secret-key=sk"},
       "config: flags: flag provided but not defined: -stripe-secret-key"},
      {"help", {}, {"-h"}, "config: flags: flag: help requested"},
      {"help long", {}, {"--help"}, "config: flags: flag: help requested"},
      {"missing value", {}, {"-listen"}, "config: flags: flag needs an argument: -listen"},
      {"bad duration flag",
       {},
       {"-shutdown-timeout=later"},
       R"(config: flags: invalid value "later" for flag -shutdown-timeout: parse error)"},
      {"bad switch",
       {},
       {"-version=maybe"},
       R"(config: flags: invalid boolean value "maybe" for -version: parse error)"},
      {"bad syntax", {}, {"---listen=x"}, "config: flags: bad flag syntax: ---listen=x"},
      {"positional", {}, {"Admin"}, R"(config: unexpected positional arguments: ["Admin"])"},
      {"positional after flags",
       {},
       {"-version", "serve", "now"},
       R"(config: unexpected positional arguments: ["serve" "now"])"},
      {"positional after dashes", {}, {"--", "-listen"}, R"(config: unexpected positional arguments: ["-listen"])"},
      {"flag error before positional", {}, {"-x", "y"}, "config: flags: flag provided but not defined: -x"},
      {"positional before values",
       {{"TAVERMOSS_LISTEN", "0.0.0.0:80"}},
       {"extra"},
       R"(config: unexpected positional arguments: ["extra"])"},

      {"mode flag",
       {},
       {"-stripe-mode=paypal"},
       "config: Stripe payment mode: commerce: mode must be disabled, test, or live"},
      {"mode flag before hosts",
       {{"TAVERMOSS_ALLOWED_HOSTS", ","}},
       {"-stripe-mode", "x"},
       "config: Stripe payment mode: commerce: mode must be disabled, test, or live"},

      {"hosts empty entry",
       {{"TAVERMOSS_ALLOWED_HOSTS", "a.dev,,b.dev"}},
       {},
       "config: allowed hosts contain an empty entry"},
      {"hosts blank entry", {}, {"-allowed-hosts=a.dev, "}, "config: allowed hosts contain an empty entry"},
      {"hosts empty flag", {}, {"-allowed-hosts="}, "config: allowed hosts contain an empty entry"},
      {"hosts empty brackets",
       {{"TAVERMOSS_ALLOWED_HOSTS", "ferrolin.dev,[]"}},
       {},
       "config: allowed hosts contain an empty entry"},
      {"hosts slash", {{"TAVERMOSS_ALLOWED_HOSTS", "Ex/ample"}}, {}, R"(config: invalid allowed host "ex/ample")"},
      {"hosts backslash", {{"TAVERMOSS_ALLOWED_HOSTS", "a\\b"}}, {}, R"(config: invalid allowed host "a\\b")"},
      {"hosts at", {{"TAVERMOSS_ALLOWED_HOSTS", "user@host"}}, {}, R"(config: invalid allowed host "user@host")"},
      {"hosts star",
       {{"TAVERMOSS_ALLOWED_HOSTS", "*.ferrolin.dev"}},
       {},
       R"(config: invalid allowed host "*.ferrolin.dev")"},
      {"hosts question", {{"TAVERMOSS_ALLOWED_HOSTS", "a?b"}}, {}, R"(config: invalid allowed host "a?b")"},
      {"hosts hash", {{"TAVERMOSS_ALLOWED_HOSTS", "a#b"}}, {}, R"(config: invalid allowed host "a#b")"},
      {"hosts nul", {}, {"-allowed-hosts=a\0b"s}, R"(config: invalid allowed host "a\x00b")"},
      {"hosts port",
       {{"TAVERMOSS_ALLOWED_HOSTS", "LocalHost:8080"}},
       {},
       R"(config: allowed host "localhost:8080" must not include a port)"},
      {"hosts bracket port",
       {{"TAVERMOSS_ALLOWED_HOSTS", "[::1]:8080"}},
       {},
       R"(config: allowed host "[::1]:8080" must not include a port)"},
      {"hosts bracketed name",
       {{"TAVERMOSS_ALLOWED_HOSTS", "[ferrolin.dev:1]"}},
       {},
       R"(config: allowed host "ferrolin.dev:1" must not include a port)"},
      {"hosts before listen",
       {{"TAVERMOSS_ALLOWED_HOSTS", "a:1"}, {"TAVERMOSS_LISTEN", "0.0.0.0:80"}},
       {},
       R"(config: allowed host "a:1" must not include a port)"},

      {"listen without port",
       {{"TAVERMOSS_LISTEN", "127.0.0.1"}},
       {},
       "config: listen address: address 127.0.0.1: missing port in address"},
      {"listen unspecified v4",
       {{"TAVERMOSS_LISTEN", "0.0.0.0:8090"}},
       {},
       R"(config: refusing non-loopback listen host "0.0.0.0")"},
      {"listen unspecified v6", {}, {"-listen=[::]:8090"}, R"(config: refusing non-loopback listen host "::")"},
      {"listen empty host", {}, {"-listen", ":8090"}, R"(config: refusing non-loopback listen host "")"},
      {"listen public",
       {{"TAVERMOSS_LISTEN", "192.0.2.1:80"}},
       {},
       R"(config: refusing non-loopback listen host "192.0.2.1")"},
      {"listen name",
       {{"TAVERMOSS_LISTEN", "ferrolin.dev:80"}},
       {},
       R"(config: refusing non-loopback listen host "ferrolin.dev")"},
      {"listen lookalike",
       {{"TAVERMOSS_LISTEN", "localhost.ferrolin.dev:80"}},
       {},
       R"(config: refusing non-loopback listen host "localhost.ferrolin.dev")"},
      {"listen named port", {{"TAVERMOSS_LISTEN", "127.0.0.1:http"}}, {}, R"(config: invalid listen port "http")"},
      {"listen port range", {{"TAVERMOSS_LISTEN", "localhost:65536"}}, {}, R"(config: invalid listen port "65536")"},
      {"listen empty port", {{"TAVERMOSS_LISTEN", "127.0.0.1:"}}, {}, R"(config: invalid listen port "")"},
      {"listen signed port", {{"TAVERMOSS_LISTEN", "[::1]:+80"}}, {}, R"(config: invalid listen port "+80")"},
      {"listen before proxies",
       {{"TAVERMOSS_LISTEN", "1.2.3.4:1"}, {"TAVERMOSS_TRUSTED_PROXIES", ","}},
       {},
       R"(config: refusing non-loopback listen host "1.2.3.4")"},

      {"proxies empty entry",
       {{"TAVERMOSS_TRUSTED_PROXIES", "10.0.0.0/8, ,::1/128"}},
       {},
       "config: trusted proxies contain an empty entry"},
      {"proxies host bits",
       {{"TAVERMOSS_TRUSTED_PROXIES", "10.0.0.1/8"}},
       {},
       R"(config: invalid trusted proxy prefix "10.0.0.1/8")"},
      {"proxies bare address",
       {{"TAVERMOSS_TRUSTED_PROXIES", "10.0.0.1"}},
       {},
       R"(config: invalid trusted proxy prefix "10.0.0.1")"},
      {"proxies zone",
       {{"TAVERMOSS_TRUSTED_PROXIES", "fe80::%eth0/64"}},
       {},
       R"(config: invalid trusted proxy prefix "fe80::%eth0/64")"},
      {"proxies too long",
       {},
       {"-trusted-proxies=10.0.0.0/33"},
       R"(config: invalid trusted proxy prefix "10.0.0.0/33")"},
      {"proxies v6 host bits",
       {{"TAVERMOSS_TRUSTED_PROXIES", "2001:db8::1/32"}},
       {},
       R"(config: invalid trusted proxy prefix "2001:db8::1/32")"},

      {"request log relative",
       {{"TAVERMOSS_REQUEST_LOG", "var/requests.jsonl"}},
       {},
       "config: request log path must be clean and absolute"},
      {"request log dotdot",
       {{"TAVERMOSS_REQUEST_LOG", "/var/log/../requests.jsonl"}},
       {},
       "config: request log path must be clean and absolute"},
      {"request log dot", {}, {"-request-log=/var/./r.jsonl"}, "config: request log path must be clean and absolute"},
      {"request log double slash",
       {{"TAVERMOSS_REQUEST_LOG", "/var//r.jsonl"}},
       {},
       "config: request log path must be clean and absolute"},
      {"request log trailing slash",
       {{"TAVERMOSS_REQUEST_LOG", "/var/log/"}},
       {},
       "config: request log path must be clean and absolute"},
      {"request log before database",
       {{"TAVERMOSS_REQUEST_LOG", "r"}, {"TAVERMOSS_DATABASE_PATH", "d"}},
       {},
       "config: request log path must be clean and absolute"},
      {"database relative",
       {{"TAVERMOSS_DATABASE_PATH", "ferrolin.sqlite"}},
       {},
       "config: database path must be clean and absolute"},
      {"database empty flag", {}, {"-database="}, "config: database path must be clean and absolute"},
      {"database nul", {}, {"-database=/srv/db\0.sqlite"s}, "config: database path must be clean and absolute"},
      {"database unclean",
       {},
       {"-database", "/var/lib/../ferrolin.sqlite"},
       "config: database path must be clean and absolute"},
      {"media relative", {{"TAVERMOSS_MEDIA_PATH", "./media"}}, {}, "config: media path must be clean and absolute"},
      {"media empty flag", {}, {"-media="}, "config: media path must be clean and absolute"},
      {"media trailing slash",
       {{"TAVERMOSS_MEDIA_PATH", "/srv/media/"}},
       {},
       "config: media path must be clean and absolute"},
      {"secrets key relative",
       {{"TAVERMOSS_SECRETS_KEY_FILE", "sealing.key"}},
       {},
       "config: secrets key file path must be clean and absolute"},
      {"secrets key unclean",
       {},
       {"-secrets-key-file=/etc//sealing.key"},
       "config: secrets key file path must be clean and absolute"},
      {"secrets key before origin",
       {{"TAVERMOSS_SECRETS_KEY_FILE", "k"}, {"TAVERMOSS_PUBLIC_ORIGIN", "http://x"}},
       {},
       "config: secrets key file path must be clean and absolute"},

      {"origin http",
       {{"TAVERMOSS_PUBLIC_ORIGIN", "http://ferrolin.dev"}},
       {},
       "config: public origin must be an exact HTTPS origin"},
      {"origin path",
       {{"TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.dev/site"}},
       {},
       "config: public origin must be an exact HTTPS origin"},
      {"origin query",
       {{"TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.dev?x=1"}},
       {},
       "config: public origin must be an exact HTTPS origin"},
      {"origin fragment",
       {},
       {"-public-origin=https://ferrolin.dev#top"},
       "config: public origin must be an exact HTTPS origin"},
      {"origin user",
       {{"TAVERMOSS_PUBLIC_ORIGIN", "https://ops@ferrolin.dev"}},
       {},
       "config: public origin must be an exact HTTPS origin"},
      {"origin no host",
       {{"TAVERMOSS_PUBLIC_ORIGIN", "https://"}},
       {},
       "config: public origin must be an exact HTTPS origin"},
      {"origin bare host",
       {{"TAVERMOSS_PUBLIC_ORIGIN", "ferrolin.dev"}},
       {},
       "config: public origin must be an exact HTTPS origin"},
      {"origin empty flag", {}, {"-public-origin="}, "config: public origin must be an exact HTTPS origin"},

      {"slug leading hyphen",
       {{"TAVERMOSS_STOREFRONT_SLUG", "-store"}},
       {},
       "config: storefront slug must be one lowercase URL segment"},
      {"slug doubled hyphen",
       {{"TAVERMOSS_STOREFRONT_SLUG", "test--store"}},
       {},
       "config: storefront slug must be one lowercase URL segment"},
      {"slug trailing hyphen",
       {{"TAVERMOSS_STOREFRONT_SLUG", "store-"}},
       {},
       "config: storefront slug must be one lowercase URL segment"},
      {"slug too long",
       {{"TAVERMOSS_STOREFRONT_SLUG", longSlug}},
       {},
       "config: storefront slug must be one lowercase URL segment"},
      {"slug two segments",
       {},
       {"-storefront-slug=shop/test"},
       "config: storefront slug must be one lowercase URL segment"},
      {"slug underscore",
       {},
       {"-storefront-slug=test_store"},
       "config: storefront slug must be one lowercase URL segment"},
      {"slug empty flag", {}, {"-storefront-slug=  "}, "config: storefront slug must be one lowercase URL segment"},
      {"slug admin",
       {{"TAVERMOSS_STOREFRONT_SLUG", "admin"}},
       {},
       R"(config: storefront slug "admin" conflicts with an application route)"},
      {"slug webhooks in capitals",
       {},
       {"-storefront-slug=WebHooks"},
       R"(config: storefront slug "webhooks" conflicts with an application route)"},
      {"slug brindle-ysmer",
       {{"TAVERMOSS_STOREFRONT_SLUG", "brindle-ysmer"}},
       {},
       R"(config: storefront slug "brindle-ysmer" conflicts with an application route)"},

      {"legal name empty flag", {}, {"-merchant-legal-name= "}, "config: merchant legal name is invalid"},
      {"legal name too long",
       {{"TAVERMOSS_MERCHANT_LEGAL_NAME", longName}},
       {},
       "config: merchant legal name is invalid"},
      {"legal name two lines",
       {{"TAVERMOSS_MERCHANT_LEGAL_NAME", "Ferrolin\nStudio"}},
       {},
       "config: merchant legal name is invalid"},
      {"legal name not utf-8",
       {{"TAVERMOSS_MERCHANT_LEGAL_NAME", "Ferrolin \xff"}},
       {},
       "config: merchant legal name is invalid"},
      {"operating name too long",
       {{"TAVERMOSS_MERCHANT_OPERATING_NAME", longName}},
       {},
       "config: merchant order identity is invalid"},
      {"operating name carriage return",
       {{"TAVERMOSS_MERCHANT_OPERATING_NAME", "A\rB"}},
       {},
       "config: merchant order identity is invalid"},
      {"address too long",
       {{"TAVERMOSS_MERCHANT_ADDRESS", longAddress}},
       {},
       "config: merchant order identity is invalid"},
      {"address nul", {}, {"-merchant-address=1 Quay\0St"s}, "config: merchant order identity is invalid"},
      {"legal name before identity",
       {{"TAVERMOSS_MERCHANT_LEGAL_NAME", "A\nB"}, {"TAVERMOSS_MERCHANT_ADDRESS", longAddress}},
       {},
       "config: merchant legal name is invalid"},

      {"terms revision short",
       {{"TAVERMOSS_TERMS_REVISION", "v1"}, {"TAVERMOSS_TERMS_URL", "https://ferrolin.dev/policies/terms/"}},
       {},
       "config: terms revision is invalid"},
      {"terms revision punctuation first",
       {},
       {"-terms-revision=-2026", "-terms-url=https://ferrolin.dev/t"},
       "config: terms revision is invalid"},
      {"terms revision space",
       {},
       {"-terms-revision=2026 01", "-terms-url=https://ferrolin.dev/t"},
       "config: terms revision is invalid"},
      {"terms revision line feed",
       {},
       {"-terms-revision=terms-2026\n", "-terms-url=https://ferrolin.dev/t"},
       "config: terms revision is invalid"},
      {"terms revision alone",
       {{"TAVERMOSS_TERMS_REVISION", "terms-2026-01"}},
       {},
       "config: terms policy revision and URL must be configured together"},
      {"terms url alone",
       {{"TAVERMOSS_TERMS_URL", "https://ferrolin.dev/policies/terms/"}},
       {},
       "config: terms policy revision and URL must be configured together"},
      {"terms url http",
       {{"TAVERMOSS_TERMS_REVISION", "terms-2026-01"}, {"TAVERMOSS_TERMS_URL", "http://ferrolin.dev/policies/terms/"}},
       {},
       "config: terms policy URL must be an absolute HTTPS URL without query or fragment"},
      {"terms url query",
       {{"TAVERMOSS_TERMS_REVISION", "terms-2026-01"}, {"TAVERMOSS_TERMS_URL", "https://ferrolin.dev/terms?v=1"}},
       {},
       "config: terms policy URL must be an absolute HTTPS URL without query or fragment"},
      {"terms url escaped",
       {{"TAVERMOSS_TERMS_REVISION", "terms-2026-01"}, {"TAVERMOSS_TERMS_URL", "https://ferrolin.dev/%74erms"}},
       {},
       "config: terms policy URL must be an absolute HTTPS URL without query or fragment"},
      {"terms url foreign",
       {{"TAVERMOSS_TERMS_REVISION", "terms-2026-01"}, {"TAVERMOSS_TERMS_URL", "https://other.example/terms"}},
       {},
       "config: terms policy URL must use the configured public origin"},
      {"privacy after terms",
       {{"TAVERMOSS_PRIVACY_REVISION", "p-2026"}},
       {},
       "config: privacy policy revision and URL must be configured together"},
      {"refund",
       {},
       {"-refund-url=https://ferrolin.dev/r"},
       "config: refund policy revision and URL must be configured together"},
      {"shipping", {{"TAVERMOSS_SHIPPING_REVISION", "ship!"}}, {}, "config: shipping revision is invalid"},
      {"cancellation",
       {{"TAVERMOSS_CANCELLATION_REVISION", "c-2026"}, {"TAVERMOSS_CANCELLATION_URL", "https://ferrolin.dev:8443/c"}},
       {},
       "config: cancellation policy URL must use the configured public origin"},
      {"subscription",
       {{"TAVERMOSS_SUBSCRIPTION_REVISION", "s-2026"}, {"TAVERMOSS_SUBSCRIPTION_URL", "https://ferrolin.dev/s#x"}},
       {},
       "config: subscription policy URL must be an absolute HTTPS URL without query or fragment"},
      {"kinds in order",
       {{"TAVERMOSS_SUBSCRIPTION_REVISION", "x"}, {"TAVERMOSS_REFUND_URL", "https://ferrolin.dev/r"}},
       {},
       "config: refund policy revision and URL must be configured together"},
      {"policy before live address",
       with(kLive, {{"TAVERMOSS_MERCHANT_ADDRESS", ""}, {"TAVERMOSS_TERMS_REVISION", "x"}}),
       {},
       "config: terms revision is invalid"},

      {"live without address",
       with(kLive, {{"TAVERMOSS_MERCHANT_ADDRESS", ""}}),
       {},
       "config: live commerce requires a merchant address"},
      {"live by flag without address",
       {{"TAVERMOSS_SECRETS_KEY_FILE", "/etc/tavermoss/sealing.key"}},
       {"-stripe-mode=LIVE"},
       "config: live commerce requires a merchant address"},

      {"rate short",
       {{"TAVERMOSS_STRIPE_SHIPPING_RATE_IDS", "shr_abc"}},
       {},
       "config: Stripe shipping rate IDs are invalid"},
      {"rate empty entry",
       {{"TAVERMOSS_STRIPE_SHIPPING_RATE_IDS", "shr_abcd,,shr_efgh"}},
       {},
       "config: Stripe shipping rate IDs are invalid"},
      {"rate prefix", {}, {"-stripe-shipping-rate-ids=rate_abcd"}, "config: Stripe shipping rate IDs are invalid"},
      {"rate six",
       {{"TAVERMOSS_STRIPE_SHIPPING_RATE_IDS", sixRates}},
       {},
       "config: at most five Stripe shipping rate IDs are allowed"},
      {"rate before tax",
       {{"TAVERMOSS_STRIPE_SHIPPING_RATE_IDS", "x"}, {"TAVERMOSS_TAX_MODE", "vat"}},
       {},
       "config: Stripe shipping rate IDs are invalid"},

      {"tax mode", {{"TAVERMOSS_TAX_MODE", "vat"}}, {}, "config: tax mode must be disabled, manual, or stripe"},
      {"tax mode empty flag", {}, {"-tax-mode="}, "config: tax mode must be disabled, manual, or stripe"},

      {"secret key alone",
       {{"TAVERMOSS_STRIPE_SECRET_KEY", "sk_test_0123456789abcdef"}},
       {},
       "config: Stripe API and webhook credentials must be configured together"},
      {"webhook secret alone in test",
       {{"TAVERMOSS_STRIPE_MODE", "test"}, {"TAVERMOSS_STRIPE_WEBHOOK_SECRET", "whsec_0123456789abcdef"}},
       {},
       "config: Stripe API and webhook credentials must be configured together"},
      {"test without credentials",
       {{"TAVERMOSS_STRIPE_MODE", "test"}},
       {},
       "config: Stripe credentials or a secrets key file are required when Stripe payment mode is test or live"},
      {"test by flag without credentials",
       {},
       {"-stripe-mode", "Test"},
       "config: Stripe credentials or a secrets key file are required when Stripe payment mode is test or live"},
      {"credentials before shutdown",
       {{"TAVERMOSS_STRIPE_MODE", "test"}},
       {"-shutdown-timeout=0s"},
       "config: Stripe credentials or a secrets key file are required when Stripe payment mode is test or live"},

      {"shutdown zero env",
       {{"TAVERMOSS_SHUTDOWN_TIMEOUT", "0"}},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"shutdown zero flag",
       {},
       {"-shutdown-timeout=0s"},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"shutdown negative",
       {{"TAVERMOSS_SHUTDOWN_TIMEOUT", "-1s"}},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"shutdown six minutes",
       {},
       {"-shutdown-timeout", "6m"},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"shutdown just over",
       {{"TAVERMOSS_SHUTDOWN_TIMEOUT", "5m0.000000001s"}},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
  };
  // Every case gets its own environment map and argument list, so no setting carries from one case
  // into the next.
  for (const Case& c : cases) {
    auto cfg = parse(c.env, c.args);
    // A case that Parse accepts is a failure in itself. The continue keeps error() from being read
    // on a successful result.
    if (cfg) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    // The whole message is compared, so any change of wording, quoting or prefix fails the
    // matching case, reported under its name.
    EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
  }
}

// Sets nine variables, confirms they take effect on their own, then passes a flag for each and
// expects every flag value to win.
TEST(Parse, FlagsOverrideTheEnvironment) {
  const Env env = {{"TAVERMOSS_LISTEN", "127.0.0.1:1"},
                   {"TAVERMOSS_ALLOWED_HOSTS", "env.example"},
                   {"TAVERMOSS_STOREFRONT_SLUG", "env-store"},
                   {"TAVERMOSS_HOME_ORGANIZATION_ID", "org_env"},
                   {"TAVERMOSS_TAX_MODE", "manual"},
                   {"TAVERMOSS_SHUTDOWN_TIMEOUT", "30s"},
                   {"TAVERMOSS_ENABLE_YSMER_PREVIEW", "true"},
                   {"TAVERMOSS_STRIPE_MODE", "disabled"},
                   {"TAVERMOSS_SECRETS_KEY_FILE", "/etc/tavermoss/sealing.key"}};
  // Proves the environment values are valid by themselves, so each difference in the second parse
  // must come from a flag.
  const Config fromEnv = mustParse(env);
  EXPECT_EQ(fromEnv.Listen, "127.0.0.1:1");
  EXPECT_EQ(fromEnv.AllowedHosts, std::vector<std::string>{"env.example"});
  EXPECT_EQ(fromEnv.StorefrontSlug, "env-store");
  EXPECT_EQ(fromEnv.HomeOrganizationID, "org_env");
  EXPECT_EQ(fromEnv.TaxMode, "manual");
  EXPECT_EQ(fromEnv.ShutdownTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(fromEnv.EnableYsmerPreview);

  // The flags mix "-name=value", "-name value" and a double-dash "--listen" form. The test mode
  // chosen here still passes the credential rule because the environment's secrets-key file
  // satisfies it.
  const Config cfg =
      mustParse(env, {"--listen", "[::1]:2", "-allowed-hosts=flag.example", "-storefront-slug=flag-store",
                      "-home-organization", "org_flag", "-tax-mode=Stripe", "-shutdown-timeout=1m30s",
                      "-enable-ysmer-preview=false", "-stripe-mode=test", "-version"});
  EXPECT_EQ(cfg.Listen, "[::1]:2");
  EXPECT_EQ(cfg.AllowedHosts, std::vector<std::string>{"flag.example"});
  EXPECT_EQ(cfg.StorefrontSlug, "flag-store");
  EXPECT_EQ(cfg.HomeOrganizationID, "org_flag");
  // "Stripe" from the flag is stored lower case.
  EXPECT_EQ(cfg.TaxMode, "stripe");
  // 1m30s parses to 90 seconds.
  EXPECT_EQ(cfg.ShutdownTimeout, std::chrono::seconds(90));
  EXPECT_FALSE(cfg.EnableYsmerPreview);
  // The flag's test replaces the environment's disabled.
  EXPECT_EQ(cfg.StripeMode, commerce::Mode::Test);
  // A bare -version, with no value, sets PrintVersion.
  EXPECT_TRUE(cfg.PrintVersion);
}

// Surrounding white space is trimmed before values are judged, including the no-break spaces
// around the mode. The slug, tax mode, payment mode and boolean are also folded to lower case,
// while the database path and merchant texts keep their case.
TEST(Parse, TrimsAndFoldsWhereTheRulesSay) {
  const Config cfg = mustParse({{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "  TRUE\t"},
                                {"TAVERMOSS_STOREFRONT_SLUG", " Shop "},
                                {"TAVERMOSS_TAX_MODE", " MANUAL "},
                                {"TAVERMOSS_STRIPE_MODE", "\u00a0Disabled\u00a0"},
                                {"TAVERMOSS_DATABASE_PATH", " /srv/db.sqlite\n"},
                                {"TAVERMOSS_MERCHANT_LEGAL_NAME", "   "},
                                {"TAVERMOSS_MERCHANT_ADDRESS", "  1 Quay Street\r\nHalifax  "}},
                               {"-merchant-operating-name= Ferrolin "});
  EXPECT_TRUE(cfg.EnableYsmerPreview);
  // " Shop " loses its spaces and its capital.
  EXPECT_EQ(cfg.StorefrontSlug, "shop");
  EXPECT_EQ(cfg.TaxMode, "manual");
  // The trailing newline is trimmed like a space, so the path then passes the clean-and-absolute
  // rule.
  EXPECT_EQ(cfg.DatabasePath, "/srv/db.sqlite");
  EXPECT_EQ(cfg.MerchantLegalName, kDefaultMerchantLegalName);  // blank counts as unset
  EXPECT_EQ(cfg.MerchantOperatingName, "Ferrolin");
  // Only the outer spaces go. The CR LF inside the address is kept, since an address may span
  // lines.
  EXPECT_EQ(cfg.MerchantAddress, "1 Quay Street\r\nHalifax");

  // A flag value is trimmed and folded just like an environment value: " Test-Store " becomes
  // "test-store".
  EXPECT_EQ(mustParse({}, {"-storefront-slug", " Test-Store "}).StorefrontSlug, "test-store");
  // A bare boolean flag means true and overrides the environment's explicit false.
  EXPECT_TRUE(mustParse({{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "false"}}, {"-enable-ysmer-preview"}).EnableYsmerPreview);
}

// Each check sits just inside a limit that some Refusals case crosses from outside.
TEST(Parse, AcceptsTheEdgesOfEachRule) {
  EXPECT_EQ(mustParse({{"TAVERMOSS_LISTEN", "[::1]:8443"}}).Listen, "[::1]:8443");
  EXPECT_EQ(mustParse({{"TAVERMOSS_LISTEN", "LOCALHOST:0"}}).Listen, "LOCALHOST:0");
  EXPECT_EQ(mustParse({}, {"-listen=127.8.9.10:65535"}).Listen, "127.8.9.10:65535");
  EXPECT_EQ(mustParse({}, {"-listen=[::ffff:127.0.0.1]:80"}).Listen, "[::ffff:127.0.0.1]:80");

  // Hosts are trimmed and lower-cased, and brackets come off. Repeats left after that are dropped
  // in first-seen order, so five entries become three: the two spellings of the name are one host,
  // and so are [::1] and ::1.
  EXPECT_EQ(
      mustParse({{"TAVERMOSS_ALLOWED_HOSTS", "Ferrolin.DEV, ferrolin.dev ,[::1],::1,[2001:DB8::1]"}}).AllowedHosts,
      (std::vector<std::string>{"ferrolin.dev", "::1", "2001:db8::1"}));

  const Config proxies = mustParse({{"TAVERMOSS_TRUSTED_PROXIES", " 10.0.0.0/8 ,10.0.0.0/8,::1/128,0.0.0.0/0"}});
  ASSERT_EQ(proxies.TrustedProxies.size(), 3u);
  EXPECT_EQ(proxies.TrustedProxies[0].String(), "10.0.0.0/8");
  EXPECT_EQ(proxies.TrustedProxies[1].String(), "::1/128");
  EXPECT_EQ(proxies.TrustedProxies[2].String(), "0.0.0.0/0");

  EXPECT_EQ(mustParse({{"TAVERMOSS_REQUEST_LOG", "/var/log/tavermoss/requests.jsonl"}}).RequestLogPath,
            "/var/log/tavermoss/requests.jsonl");
  // A trailing "/" is removed from the origin.
  EXPECT_EQ(mustParse({{"TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.dev/"}}).PublicOrigin, "https://ferrolin.dev");
  // An accepted origin keeps its letter case, its upper-case scheme and its port exactly as
  // written.
  EXPECT_EQ(mustParse({{"TAVERMOSS_PUBLIC_ORIGIN", "HTTPS://Shop.Ferrolin.dev:8443"}}).PublicOrigin,
            "HTTPS://Shop.Ferrolin.dev:8443");
  // 63 characters is the longest slug accepted; the 64-character slug in Refusals is refused.
  EXPECT_EQ(mustParse({{"TAVERMOSS_STOREFRONT_SLUG", std::string(63, 'a')}}).StorefrontSlug, std::string(63, 'a'));
  EXPECT_EQ(mustParse({{"TAVERMOSS_STOREFRONT_SLUG", "stores"}}).StorefrontSlug, "stores");
  // 200 characters is the longest legal name and 2000 the longest address accepted; one more is
  // refused in Refusals.
  EXPECT_EQ(mustParse({{"TAVERMOSS_MERCHANT_LEGAL_NAME", std::string(200, 'n')}}).MerchantLegalName.size(), 200u);
  EXPECT_EQ(mustParse({{"TAVERMOSS_MERCHANT_ADDRESS", std::string(2000, 'a')}}).MerchantAddress.size(), 2000u);

  // Seven entries with two repeats leave five distinct IDs in first-seen order, so the limit of
  // five counts distinct IDs. The space after the first comma is trimmed.
  const Config rates = mustParse(
      {{"TAVERMOSS_STRIPE_SHIPPING_RATE_IDS", "shr_aaaa, shr_bbbb,shr_aaaa,shr_cccc,shr_dddd,shr_eeee,shr_bbbb"}});
  EXPECT_EQ(rates.ShippingRateIDs,
            (std::vector<std::string>{"shr_aaaa", "shr_bbbb", "shr_cccc", "shr_dddd", "shr_eeee"}));

  // Both ends of the shutdown range: exactly five minutes, and the smallest positive duration, one
  // nanosecond.
  EXPECT_EQ(mustParse({{"TAVERMOSS_SHUTDOWN_TIMEOUT", "5m"}}).ShutdownTimeout, std::chrono::minutes(5));
  EXPECT_EQ(mustParse({}, {"-shutdown-timeout=1ns"}).ShutdownTimeout, std::chrono::nanoseconds(1));
}

// Policy URLs whose scheme and host differ from the origin only in letter case are accepted and
// rewritten with the origin's spelling. The origin itself keeps its capital while losing its
// trailing "/".
TEST(Parse, PolicyAddressesTakeTheOriginsSpelling) {
  const Config cfg = mustParse({{"TAVERMOSS_PUBLIC_ORIGIN", "https://Shop.ferrolin.dev/"},
                                {"TAVERMOSS_TERMS_REVISION", "terms-2026-01"},
                                {"TAVERMOSS_TERMS_URL", "HTTPS://SHOP.FERROLIN.DEV/policies/terms/"}},
                               {"-subscription-revision=sub.2026:1", "-subscription-url=https://shop.ferrolin.dev/s"});
  EXPECT_EQ(cfg.TermsRevision, "terms-2026-01");
  // The upper-case scheme and host are replaced by the origin's spelling, and the path after them
  // is kept unchanged.
  EXPECT_EQ(cfg.TermsURL, "https://Shop.ferrolin.dev/policies/terms/");
  // Dots and colons inside a revision are accepted, unlike the leading hyphen or the space refused
  // in Refusals.
  EXPECT_EQ(cfg.SubscriptionRevision, "sub.2026:1");
  EXPECT_EQ(cfg.SubscriptionURL, "https://Shop.ferrolin.dev/s");
  // A policy with neither revision nor URL stays empty. Only half a pair is refused.
  EXPECT_EQ(cfg.PrivacyURL, "");
}

// With both credentials and an address set, live mode is accepted and both credentials are kept
// exactly as given.
TEST(Parse, PaymentModesAndCredentials) {
  const Config live = mustParse(kLive);
  EXPECT_EQ(live.StripeMode, commerce::Mode::Live);
  EXPECT_EQ(live.StripeSecretKey, "sk_live_0123456789abcdef");
  EXPECT_EQ(live.StripeWebhookSecret, "whsec_0123456789abcdef");

  // Test mode may take its credentials from the sealed settings alone.
  const Config sealed =
      mustParse({{"TAVERMOSS_STRIPE_MODE", "test"}, {"TAVERMOSS_SECRETS_KEY_FILE", "/etc/tavermoss/sealing.key"}});
  EXPECT_EQ(sealed.StripeMode, commerce::Mode::Test);
  // The secret key is expected to stay empty after parsing; only the key file path was supplied.
  EXPECT_EQ(sealed.StripeSecretKey, "");

  // A disabled shop ignores a complete credential pair but not a half one.
  EXPECT_EQ(mustParse({{"TAVERMOSS_STRIPE_SECRET_KEY", "sk"}, {"TAVERMOSS_STRIPE_WEBHOOK_SECRET", "wh"}}).StripeMode,
            commerce::Mode::Disabled);
}

// Only the words true and false pass, after trimming and in any letter case. The name argument
// appears verbatim in the refusal.
TEST(ParseExplicitBool, OnlyTheTwoWords) {
  for (auto [text, want] :
       std::vector<std::pair<std::string, bool>>{{"true", true}, {" TRUE ", true}, {"False", false}}) {
    auto got = parseExplicitBool("X", text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want);
  }
  // The empty string, digits, yes, on, a single letter and a word with an extra letter all get the
  // same refusal text.
  for (std::string text : {"", "1", "0", "yes", "on", "t", "truee"}) {
    auto got = parseExplicitBool("TAVERMOSS_X", text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), "config: TAVERMOSS_X must be exactly true or false");
  }
}

// Surrounding white space is removed. A value that trims to empty yields the default, just like an
// unset one.
TEST(EnvOr, TrimsAndFallsBack) {
  const Getenv env = fromMap({{"A", "  value \n"}, {"B", " \t "}});
  EXPECT_EQ(envOr(env, "A", "d"), "value");
  EXPECT_EQ(envOr(env, "B", "d"), "d");
  // C is absent from the map, so the reader returns "" and the default applies.
  EXPECT_EQ(envOr(env, "C", "d"), "d");
}

}  // namespace
}  // namespace tavermoss::config
