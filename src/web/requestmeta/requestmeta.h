// Who sent a request, how and to which host, decided once per request by the outermost
// middleware. Every request gets a fresh random request ID (one sent by the client is never
// used). Forwarding headers (X-Forwarded-For, -Proto, -Host) are believed only when the
// connection's peer lies in a trusted proxy network; from any other peer they are not even
// read. Later layers read the result with FromContext.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/netip/netip.h"
#include "base/random/random.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::requestmeta {

using Handler = base::http::Handler;

// A request whose host or trusted forwarding headers are malformed; answered 400.
inline constexpr base::ErrorCode ErrInvalidTrustedForwarding{"requestmeta: invalid trusted forwarding metadata"};

inline constexpr int kDefaultRequestIDBytes = 16;
inline constexpr int kMinRequestIDBytes = 12;
inline constexpr int kMaxRequestIDBytes = 32;

// Bounds on what a trusted proxy may send.
inline constexpr std::size_t kMaxForwardedForBytes = 4096;
inline constexpr std::size_t kMaxForwardedForItems = 32;
inline constexpr std::size_t kMaxForwardedProtoBytes = 64;
inline constexpr std::size_t kMaxHostBytes = 1024;

// One request's metadata; IPv4-mapped IPv6 addresses are always stored unmapped.
struct Metadata {
  // idBytes random bytes as lower-case hexadecimal.
  std::string RequestID;
  // The peer, or the client chosen from a trusted forwarded-for chain.
  base::netip::Addr ClientIP;
  // "peer" or "forwarded".
  std::string ClientIPSource;
  // The connection's peer (its zone kept), trusted or not.
  base::netip::Addr ProxyPeerIP;
  // The X-Forwarded-For lines joined by ","; empty unless the peer is trusted.
  std::string ForwardedFor;
  // "http" or "https".
  std::string Scheme;
  // The Host as sent (case and port kept), or a trusted forwarded host, lower-cased.
  std::string Host;

  bool operator==(const Metadata&) const = default;
};

class Resolver {
 public:
  // Prefer New, which validates; a default Resolver trusts nobody and uses the system
  // random source.
  Resolver() = default;

  // The request's metadata, or an error: ErrInvalidTrustedForwarding for a bad Host or a
  // refused forwarding header from a trusted peer; other errors (random source, remote
  // address) mean the metadata cannot be made at all.
  base::Result<Metadata> Resolve(const base::http::Request& r) const;

  // The outermost layer: answers 400 "invalid forwarding metadata" or 503 "request
  // metadata unavailable" itself (no-store, no request ID, inner layers not called);
  // otherwise sets X-Request-ID and calls next with the metadata in the request context.
  Handler Middleware(Handler next) const;

  const std::vector<base::netip::Prefix>& Trusted() const { return trusted_; }
  int IDBytes() const { return idBytes_; }

 private:
  friend base::Result<Resolver> New(const std::vector<base::netip::Prefix>&, base::Random*, int);
  base::Result<std::string> requestID() const;
  bool isTrusted(const base::netip::Addr& a) const;

  std::vector<base::netip::Prefix> trusted_;  // masked
  // A test's source; null for the system's, drawn through a buffer of each thread.
  base::Random* random_ = nullptr;
  int idBytes_ = kDefaultRequestIDBytes;
};

// Builds the resolver. random: the request-ID source (nullptr: the system's cryptographic
// source; it must be safe for concurrent readers). idBytes: 12 to 32, 0 for 16. An empty
// trusted list trusts no peer; an invalid prefix fails with its zero-based position.
base::Result<Resolver> New(const std::vector<base::netip::Prefix>& trusted, base::Random* random = nullptr,
                           int idBytes = 0);

// The metadata stored by the middleware, or nullopt. The key is private to this package,
// so no other layer can store or replace it.
std::optional<Metadata> FromContext(const base::Context& ctx);

// The request's ID for audit rows, or "" when the middleware did not run.
std::string RequestIDOf(const base::Context& ctx);

}  // namespace tavermoss::requestmeta
