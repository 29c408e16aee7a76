#include "cmd/tavermoss/run.h"

#include "base/random/random.h"
#include "base/sqlite/pool.h"
#include "web/authhttp/auth_sessions.h"
#include "web/authhttp/cookie.h"
#include "web/requestmeta/requestmeta.h"

namespace tavermoss {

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

  if (!cfg.RequestLogPath.empty()) {
    auto log = requestlog::OpenJSONLWithOptions(cfg.RequestLogPath, kRequestLogMode);
    if (!log) return base::Wrap(log.error(), "request log");
    out.requestLog = std::move(*log);
    requestlog::Policy policy;
    policy.Route = [handler](const base::http::Request& r) { return handler->RouteLabel(r); };
    policy.OnSinkError = [logger](const base::Error&) { logger.Error("request evidence sink unavailable"); };
    chain = requestlog::Middleware(out.requestLog.get(), std::move(policy))(std::move(chain));
  }

  out.outermost = resolver->Middleware(std::move(chain));
  // A visitor with a session is looked up in the store on the way in; anyone else asking
  // for an answer held in memory meets nothing that blocks (the request log's line is one
  // write to a file, as any server's access log on its event loop).
  out.answersAtOnce = [handler, cookie = authhttp::SessionCookie()](const base::http::Request& r) {
    return !authhttp::SessionToken(r, cookie) && handler->AnswersAtOnce(r);
  };
  // Among those answers are published pages read from the store: the threads that give
  // them read through connections of their own, never waiting for a pooled one.
  out.ioThreadStart = [] { base::sqlite::UseOwnReaders(true); };
  return out;
}

}  // namespace tavermoss
