// Configurations from arbitrary bytes. The input is NUL-separated items: an item of the form
// NAME=VALUE whose NAME starts with TAVERMOSS_ is an environment variable, every other item
// an argument. Parse never crashes, every refusal begins "config: ", and an accepted
// configuration keeps the promises its users rely on.
#include "internal/config/config.h"
#include "internal/config/reserved_slugs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = tavermoss::config;
  std::vector<std::string> items;
  std::string cur;
  // Splits the input on NUL bytes: "a\0b" gives "a" and "b", "a\0" gives "a" and an empty item,
  // and empty input gives no items.
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      items.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) items.push_back(cur);

  // The transparent comparator lets the lookup below find a string_view name without building a
  // string.
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> args;
  for (auto& item : items) {
    const auto eq = item.find('=');
    // "TAVERMOSS_X=1" sets X's value to "1", a later item of the same name overwrites it, and
    // "TAVERMOSS_X" without '=' stays an argument.
    if (item.starts_with("TAVERMOSS_") && eq != std::string::npos) {
      env[item.substr(0, eq)] = item.substr(eq + 1);
    } else {
      args.push_back(item);
    }
  }
  // An unset variable reads as the empty string, so Parse cannot tell unset from set to empty.
  auto cfg = config::Parse(args, [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  if (!cfg) {
    check(cfg.error().Message().starts_with("config: "));
    return 0;
  }
  check(!cfg->AllowedHosts.empty());
  for (const auto& h : cfg->AllowedHosts) check(!h.empty() && h.find_first_of("/\\@*?#") == std::string::npos);
  check(!cfg->TrustedProxies.empty());
  // Each proxy must already equal its own Masked() form.
  for (const auto& p : cfg->TrustedProxies) check(p.IsValid() && p.Masked() == p);
  check(!cfg->DatabasePath.empty() && cfg->DatabasePath.front() == '/');
  check(!cfg->MediaPath.empty() && cfg->MediaPath.front() == '/');
  check(!cfg->PublicOrigin.empty() && cfg->PublicOrigin.back() != '/');
  check(!cfg->StorefrontSlug.empty() && !config::IsReservedStorefrontSlug(cfg->StorefrontSlug));
  check(!cfg->MerchantLegalName.empty() && cfg->MerchantLegalName.size() <= 200);
  check(cfg->ShippingRateIDs.size() <= 5);
  check(cfg->TaxMode == "disabled" || cfg->TaxMode == "manual" || cfg->TaxMode == "stripe");
  check(cfg->ShutdownTimeout > std::chrono::nanoseconds::zero() && cfg->ShutdownTimeout <= config::kMaxShutdownTimeout);
  // The Stripe secret key and webhook secret are either both set or both empty.
  check(cfg->StripeSecretKey.empty() == cfg->StripeWebhookSecret.empty());
  for (const std::string* url : {&cfg->TermsURL, &cfg->PrivacyURL, &cfg->RefundURL, &cfg->ShippingURL,
                                 &cfg->CancellationURL, &cfg->SubscriptionURL}) {
    check(url->empty() || url->starts_with(cfg->PublicOrigin + "/"));
  }
  return 0;
}
