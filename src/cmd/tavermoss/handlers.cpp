#include "cmd/tavermoss/run.h"

#include "base/random/random.h"
#include "base/sqlite/pool.h"
#include "web/authhttp/auth_sessions.h"
#include "web/authhttp/cookie.h"
#include "web/requestmeta/requestmeta.h"

namespace tavermoss {

std::uint64_t RefusalReport::Refused(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  ++since_;
  if (reported_ && now - last_ < std::chrono::seconds(1)) return 0;
  reported_ = true;
  last_ = now;
  return std::exchange(since_, 0);
}

base::Result<void> Handlers::CloseRequestLog() {
  if (!requestLog) return base::Ok();
  return requestLog->Close();
}

base::Result<Handlers> buildHandlersWithPlatform(const base::log::Logger& logger, platform::State& state,
                                                 const config::Config& cfg) {
  commerce::MerchantSnapshot merchant{
      .LegalName = cfg.MerchantLegalName,
      .OperatingName = cfg.MerchantOperatingName,
      .Address = cfg.MerchantAddress,
      .TermsRevision = cfg.TermsRevision,
      .PrivacyRevision = cfg.PrivacyRevision,
      .RefundRevision = cfg.RefundRevision,
      .AcceptedPolicies = configuredCommercePolicies(cfg),
  };

  Handlers out;
  out.handler = TM_TRY(web::Handler::New(web::Options{
      .AllowedHosts = cfg.AllowedHosts,
      .Logger = logger,
      .Preview = cfg.EnableYsmerPreview,
      .PublicOrigin = cfg.PublicOrigin,
      .Platform = &state,
      .StorefrontSlug = cfg.StorefrontSlug,
      .CommerceMode = cfg.StripeMode,
      .Merchant = std::move(merchant),
      .TaxMode = cfg.TaxMode,
      .ShippingRateIDs = cfg.ShippingRateIDs,
  }));

  auto resolver = requestmeta::New(cfg.TrustedProxies);
  if (!resolver) return base::Wrap(resolver.error(), "request metadata");

  web::Handler* handler = out.handler.get();
  base::http::Handler chain = [handler](base::http::ResponseWriter& w, base::http::Request& r) {
    handler->ServeHTTP(w, r);
  };
  chain = authhttp::Optional(state.Auth.get(), authhttp::SessionCookie())(std::move(chain));
  // A request refused for want of body memory meets the same request metadata and request
  // log as any other, but nothing else: its answer is the server's, made on the I/O thread.
  base::http::Handler refused = [logger, report = std::make_shared<RefusalReport>()](base::http::ResponseWriter& w,
                                                                                     base::http::Request&) {
    if (const std::uint64_t n = report->Refused(std::chrono::steady_clock::now()); n != 0) {
      logger.Warn("request bodies refused: body memory in use", {{"refused", n}});
    }
    base::http::WriteBusy(w);
  };

  if (!cfg.RequestLogPath.empty()) {
    auto log = requestlog::OpenJSONLWithOptions(cfg.RequestLogPath, kRequestLogMode);
    if (!log) return base::Wrap(log.error(), "request log");
    out.requestLog = std::move(*log);
    requestlog::Policy policy;
    policy.Route = [handler](const base::http::Request& r) { return handler->RouteLabel(r); };
    policy.OnSinkError = [logger](const base::Error&) { logger.Error("request evidence sink unavailable"); };
    auto logged = requestlog::Middleware(out.requestLog.get(), std::move(policy));
    chain = logged(std::move(chain));
    refused = logged(std::move(refused));
  }

  out.outermost = resolver->Middleware(std::move(chain));
  out.refused = resolver->Middleware(std::move(refused));
  // A visitor with a session is looked up in the store on the way in, on a handler thread;
  // anyone else's answer is made where the handler says it can be (the request log's line is
  // one write to a file, as any server's access log on its event loop).
  out.place = [handler, cookie = authhttp::SessionCookie()](const base::http::Request& r) {
    if (authhttp::SessionToken(r, cookie)) return base::http::Placement::Worker;
    return handler->Place(r);
  };
  // The I/O and page threads read published pages from the store through connections of
  // their own, never waiting for a pooled one.
  out.readerThreadStart = [] { base::sqlite::UseOwnReaders(true); };
  return out;
}

}  // namespace tavermoss
