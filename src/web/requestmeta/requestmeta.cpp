#include "web/requestmeta/requestmeta.h"

#include "base/encoding/encoding.h"
#include "base/text/text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace tavermoss::requestmeta {
namespace {

namespace netip = base::netip;

// The private context key: no other package can name it.
struct contextKey {};

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

base::Result<netip::Addr> peerAddress(const base::http::Request& r) {
  auto hp = netip::SplitHostPort(r.RemoteAddr());
  if (!hp) return fail("requestmeta: remote address must contain host and port");
  auto addr = netip::ParseAddr(hp->host);
  if (!addr) return fail("requestmeta: remote address is invalid");
  return addr->Unmap();
}

// A host value fit to pass on: bounded, and free of the bytes that would let it smuggle a
// path, a second value or a header line. Nothing more is judged here; the handler checks
// the host against its allow-list.
bool validAuthority(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (char c : host) {
    switch (c) {
      case '\\':
      case '/':
      case '\0':
      case '\r':
      case '\n':
      case '\t':
      case ' ':
      case ',': return false;
      default: break;
    }
  }
  return true;
}

// The single line of a header that may appear at most once: nullopt when repeated.
std::optional<std::string> uniqueHeader(const base::http::Header& h, std::string_view name) {
  auto lines = h.Values(name);
  if (lines.empty()) return std::string();
  if (lines.size() > 1) return std::nullopt;
  return std::move(lines.front());
}

base::Result<std::vector<netip::Addr>> parseForwardedFor(std::string_view joined) {
  auto items = split(joined, ',');
  if (items.empty() || items.size() > kMaxForwardedForItems) return ErrInvalidTrustedForwarding;
  std::vector<netip::Addr> out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    auto addr = netip::ParseAddr(base::text::TrimSpace(item));
    if (!addr || !addr->Zone().empty()) return ErrInvalidTrustedForwarding;
    out.push_back(addr->Unmap());
  }
  return out;
}

// One value of a forwarded header, trimmed and lower-cased; nullopt for a list or nothing.
std::optional<std::string> singleForwardedValue(std::string_view v) {
  if (v.find(',') != std::string_view::npos) return std::nullopt;
  std::string out = base::text::ToLowerSimple(base::text::TrimSpace(v));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

base::Result<Resolver> New(const std::vector<netip::Prefix>& trusted, base::Random* random, int idBytes) {
  if (idBytes == 0) idBytes = kDefaultRequestIDBytes;
  if (idBytes < kMinRequestIDBytes || idBytes > kMaxRequestIDBytes) {
    return fail("requestmeta: request ID entropy must be 12 to 32 bytes");
  }
  Resolver res;
  // The shared system instance is the system source too: its bytes come through the buffer.
  res.random_ = random == &base::SystemRandom::Default() ? nullptr : random;
  res.idBytes_ = idBytes;
  res.trusted_.reserve(trusted.size());
  for (std::size_t i = 0; i < trusted.size(); ++i) {
    if (!trusted[i].IsValid()) return fail(fmt::format("requestmeta: trusted proxy {} is invalid", i));
    res.trusted_.push_back(trusted[i].Masked());
  }
  return res;
}

namespace {

// The system generator's bytes for request IDs, drawn a few hundred at a time into a
// buffer of each thread: a draw of its own for every request cost a lock and a process
// check inside the generator each time. An ID is still the generator's output, never
// handed out twice.
base::Result<std::string> systemRequestIDBytes(std::size_t n) {
  struct Buffer {
    std::array<std::uint8_t, 32 * kMaxRequestIDBytes> bytes{};
    std::size_t used = 32 * kMaxRequestIDBytes;
  };
  thread_local Buffer buffer;
  if (buffer.bytes.size() - buffer.used < n) {
    TM_TRY(base::SystemRandom::Default().Read(buffer.bytes));
    buffer.used = 0;
  }
  std::string out(reinterpret_cast<const char*>(buffer.bytes.data() + buffer.used), n);
  buffer.used += n;
  return out;
}

}  // namespace

base::Result<std::string> Resolver::requestID() const {
  const auto n = static_cast<std::size_t>(idBytes_);
  auto bytes = random_ == nullptr ? systemRequestIDBytes(n) : base::Bytes(*random_, n);
  if (!bytes) return base::Wrap(bytes.error(), "requestmeta: generate request ID");
  if (bytes->size() != static_cast<std::size_t>(idBytes_)) {
    return base::Wrap(fail("short read"), "requestmeta: generate request ID");
  }
  return base::encoding::EncodeHex(*bytes);
}

bool Resolver::isTrusted(const netip::Addr& a) const {
  for (const auto& p : trusted_) {
    if (p.Contains(a)) return true;
  }
  return false;
}

base::Result<Metadata> Resolver::Resolve(const base::http::Request& r) const {
  std::string id = TM_TRY(requestID());
  netip::Addr peer = TM_TRY(peerAddress(r));
  // The Host is checked for every peer: it reaches the handler's host check and the log.
  if (!validAuthority(r.Host())) return ErrInvalidTrustedForwarding;

  Metadata md;
  md.RequestID = std::move(id);
  md.ClientIP = peer;
  md.ProxyPeerIP = peer;
  md.ClientIPSource = "peer";
  // The server speaks plain HTTP behind the TLS-terminating proxy; only a trusted proxy's
  // X-Forwarded-Proto can say otherwise.
  md.Scheme = "http";
  md.Host = r.Host();

  if (!isTrusted(peer)) return md;

  const auto& h = r.Header();
  // Every X-Forwarded-For line, joined as if the proxy had sent one.
  std::string forwardedFor;
  {
    auto lines = h.Values("X-Forwarded-For");
    std::size_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) total += lines[i].size() + (i > 0 ? 1 : 0);
    if (total > kMaxForwardedForBytes) return ErrInvalidTrustedForwarding;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) forwardedFor.push_back(',');
      forwardedFor += lines[i];
    }
  }
  auto proto = uniqueHeader(h, "X-Forwarded-Proto");
  auto host = uniqueHeader(h, "X-Forwarded-Host");
  if (!proto || !host) return ErrInvalidTrustedForwarding;
  if (proto->size() > kMaxForwardedProtoBytes || host->size() > kMaxHostBytes) return ErrInvalidTrustedForwarding;

  if (!forwardedFor.empty()) {
    auto chain = TM_TRY(parseForwardedFor(forwardedFor));
    // Walk from the proxy towards the client: each trusted hop vouches for the address on
    // its left. The client is the right-most address no trusted network holds, or the
    // left-most when every hop is trusted.
    netip::Addr current = peer;
    std::size_t pos = chain.size();
    while (pos > 0 && isTrusted(current)) {
      current = chain[pos - 1];
      --pos;
    }
    md.ClientIP = current;
    md.ClientIPSource = "forwarded";
    md.ForwardedFor = std::move(forwardedFor);
  }
  if (!proto->empty()) {
    auto v = singleForwardedValue(*proto);
    if (!v || (*v != "http" && *v != "https")) return ErrInvalidTrustedForwarding;
    md.Scheme = std::move(*v);
  }
  if (!host->empty()) {
    auto v = singleForwardedValue(*host);
    if (!v || !validAuthority(*v)) return ErrInvalidTrustedForwarding;
    md.Host = std::move(*v);
  }
  return md;
}

Handler Resolver::Middleware(Handler next) const {
  return [self = *this, next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    auto md = self.Resolve(r);
    if (!md) {
      w.Header().Set("Cache-Control", "no-store");
      if (md.error().Is(ErrInvalidTrustedForwarding)) {
        base::http::WriteError(w, "invalid forwarding metadata", 400);
      } else {
        base::http::WriteError(w, "request metadata unavailable", 503);
      }
      return;
    }
    w.Header().Set("X-Request-ID", md->RequestID);
    base::http::Request inner = r.WithContext(r.Context().WithValue<contextKey>(std::move(*md)));
    next(w, inner);
  };
}

std::optional<Metadata> FromContext(const base::Context& ctx) {
  const Metadata* md = ctx.Value<contextKey, Metadata>();
  if (md == nullptr) return std::nullopt;
  return *md;
}

std::string RequestIDOf(const base::Context& ctx) {
  const Metadata* md = ctx.Value<contextKey, Metadata>();
  return md == nullptr ? std::string() : md->RequestID;
}

}  // namespace tavermoss::requestmeta
