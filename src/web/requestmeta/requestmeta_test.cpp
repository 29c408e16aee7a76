/*
 * Exercises Resolver from end to end. It checks how forwarding headers are believed or ignored
 * depending on whether the peer is trusted, which remote-address errors arise, the length, hex
 * form and uniqueness of request IDs, and the input checks in New. It also checks that the
 * middleware stores metadata in the context and answers its own errors. Helpers build prefixes,
 * addresses and requests from plain strings. Table-driven cases compare each Metadata field as a
 * string, or expect ErrInvalidTrustedForwarding.
 */
#include "web/requestmeta/requestmeta.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavermoss::requestmeta {
namespace {

namespace netip = base::netip;
namespace http = base::http;

// When parsing fails, a non-fatal test failure is recorded and a default Prefix is returned. New
// rejects that value, as InvalidPrefixNamesItsPosition shows.
netip::Prefix P(std::string_view s) {
  auto p = netip::ParsePrefix(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : netip::Prefix{};
}

// Like P, a failed parse is reported without stopping the test and yields a default Addr.
netip::Addr A(std::string_view s) {
  auto a = netip::ParseAddr(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : netip::Addr{};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header().Add keeps repeated names as separate lines, which the join, repeated-proto and
// repeated-host cases depend on.
http::Request makeRequest(std::string_view remote, std::string_view host, const Headers& headers) {
  auto r = http::Request::New("GET", "/news/");
  EXPECT_TRUE(r);
  r->SetRemoteAddr(std::string(remote));
  r->SetHost(std::string(host));
  for (const auto& [name, value] : headers) r->Header().Add(name, value);
  return std::move(*r);
}

// With nullptr and 0, the system source and 16 bytes are used, so every ID here is 32 hex digits,
// as the loop below checks.
Resolver resolver(const std::vector<netip::Prefix>& trusted) {
  auto res = New(trusted, nullptr, 0);
  EXPECT_TRUE(res);
  return *res;
}

// Addresses are compared through String(), so a zoned peer appears with its zone, for example
// "2001:db8::1%eth0".
struct Want {
  std::string clientIP;
  std::string source;
  std::string peer;
  std::string forwardedFor;
  std::string scheme;
  std::string host;
};

struct Case {
  const char* name;
  std::string remote;
  std::string host;
  Headers headers;
  // nullopt: refused with ErrInvalidTrustedForwarding.
  std::optional<Want> want;
};

TEST(Resolve, ForwardingThroughTrustedAndUntrustedPeers) {
  // Addresses in 10/8, 192.0.2/24 and 2001:db8::/32 are trusted. The test addresses 203.0.113.x,
  // 198.51.100.x and 2001:db9:: lie outside all three.
  const Resolver res = resolver({P("10.0.0.0/8"), P("192.0.2.0/24"), P("2001:db8::/32")});
  const std::string chain33 = [] {
    std::string s = "203.0.113.1";
    for (int i = 0; i < 32; ++i) s += ",10.0.0.1";
    return s;
  }();
  const std::string chain32 = chain33.substr(0, chain33.size() - std::string(",10.0.0.1").size());
  // 4096 and 4097 bytes of a valid list: "10.0.0.1" items with spaces to pad.
  auto paddedChain = [](std::size_t len) {
    // The base list is 20 bytes long, and offset 12 lies just after the comma.
    std::string s = "203.0.113.7,10.0.0.9";
    // Inserting len - 20 spaces makes the list exactly len bytes, and trimming still reduces the
    // second item to a valid address. So 4096 tests only the byte bound, and 4097 fails on that
    // bound alone.
    s.insert(s.begin() + 12, len - s.size(), ' ');
    return s;
  };
  const Case cases[] = {
      {"trusted peer, client left of a trusted hop",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.9"}},
       Want{"203.0.113.7", "forwarded", "10.0.0.5", "203.0.113.7, 10.0.0.9", "http", "studio.example"}},
      {"every hop trusted: the left-most",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}},
       Want{"10.1.1.1", "forwarded", "10.0.0.5", "10.1.1.1, 10.2.2.2", "http", "studio.example"}},
      {"the right-most untrusted address wins over a forged left part",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-For", "10.9.9.9, 198.51.100.4, 10.0.0.9"}},
       Want{"198.51.100.4", "forwarded", "10.0.0.5", "10.9.9.9, 198.51.100.4, 10.0.0.9", "http", "studio.example"}},
      {"two lines join with a bare comma",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "10.0.0.9"}},
       Want{"203.0.113.7", "forwarded", "10.0.0.5", "203.0.113.7,10.0.0.9", "http", "studio.example"}},
      {"untrusted peer: forwarding ignored, even garbage",
       "198.51.100.9:5000",
       "studio.example",
       {{"X-Forwarded-For", "not an address"},
        {"X-Forwarded-Proto", "ftp"},
        {"X-Forwarded-Proto", "x"},
        {"X-Forwarded-Host", "evil.example"}},
       Want{"198.51.100.9", "peer", "198.51.100.9", "", "http", "studio.example"}},
      {"trusted peer without forwarding headers",
       "10.0.0.5:4000",
       "Studio.Example:8080",
       {},
       Want{"10.0.0.5", "peer", "10.0.0.5", "", "http", "Studio.Example:8080"}},
      {"proto upper case with trailing space",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Proto", "HTTPS "}},
       Want{"10.0.0.5", "peer", "10.0.0.5", "", "https", "studio.example"}},
      {"forwarded host lower-cased, port kept",
       "10.0.0.5:4000",
       "127.0.0.1:8080",
       {{"X-Forwarded-Host", " Studio.EXAMPLE:443 "}},
       Want{"10.0.0.5", "peer", "10.0.0.5", "", "http", "studio.example:443"}},
      {"mapped peer is unmapped and trusted",
       "[::ffff:192.0.2.1]:4000",
       "studio.example",
       {{"X-Forwarded-For", "::ffff:203.0.113.7"}},
       Want{"203.0.113.7", "forwarded", "192.0.2.1", "::ffff:203.0.113.7", "http", "studio.example"}},
      {"IPv6 trusted peer",
       "[2001:db8::1]:4000",
       "studio.example",
       {{"X-Forwarded-For", "2001:db9::7"}},
       Want{"2001:db9::7", "forwarded", "2001:db8::1", "2001:db9::7", "http", "studio.example"}},
      {"zoned peer is never trusted",
       "[2001:db8::1%eth0]:4000",
       "studio.example",
       {{"X-Forwarded-For", "garbage"}},
       Want{"2001:db8::1%eth0", "peer", "2001:db8::1%eth0", "", "http", "studio.example"}},
      {"32 items pass",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-For", chain32}},
       Want{"203.0.113.1", "forwarded", "10.0.0.5", chain32, "http", "studio.example"}},
      {"4096 bytes pass",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-For", paddedChain(4096)}},
       Want{"203.0.113.7", "forwarded", "10.0.0.5", paddedChain(4096), "http", "studio.example"}},
      {"64-byte proto passes the bound (then must be http)",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Proto", std::string(59, ' ') + "https"}},
       Want{"10.0.0.5", "peer", "10.0.0.5", "", "https", "studio.example"}},
      {"1024-byte forwarded host passes",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Host", std::string(1024, 'h')}},
       Want{"10.0.0.5", "peer", "10.0.0.5", "", "http", std::string(1024, 'h')}},

      {"two proto lines",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}},
       std::nullopt},
      {"two proto values in one line",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Proto", "https,http"}},
       std::nullopt},
      {"proto ftp", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-Proto", "ftp"}}, std::nullopt},
      {"blank proto", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-Proto", "  "}}, std::nullopt},
      {"65-byte proto",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Proto", std::string(60, ' ') + "https"}},
       std::nullopt},
      {"two forwarded host lines",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Host", "a.example"}, {"X-Forwarded-Host", "a.example"}},
       std::nullopt},
      {"forwarded host list",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Host", "a.example,b.example"}},
       std::nullopt},
      {"forwarded host with a path",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Host", "a.example/x"}},
       std::nullopt},
      {"forwarded host with inner space",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Host", "a .example"}},
       std::nullopt},
      {"1025-byte forwarded host",
       "10.0.0.5:4000",
       "studio.example",
       {{"X-Forwarded-Host", std::string(1025, 'h')}},
       std::nullopt},
      {"33 items", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", chain33}}, std::nullopt},
      {"item with a port", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", "198.51.100.1:443"}}, std::nullopt},
      {"bracketed item", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", "[2001:db8::1]"}}, std::nullopt},
      {"trailing comma", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", "203.0.113.7,"}}, std::nullopt},
      {"zoned item", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", "fe80::1%eth0"}}, std::nullopt},
      {"octal-looking item", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", "010.0.0.1"}}, std::nullopt},
      {"4097 bytes", "10.0.0.5:4000", "studio.example", {{"X-Forwarded-For", paddedChain(4097)}}, std::nullopt},
      {"empty host from an untrusted peer", "198.51.100.9:5000", "", {}, std::nullopt},
      {"host with a space from an untrusted peer", "198.51.100.9:5000", "a b", {}, std::nullopt},
      {"host with a comma", "198.51.100.9:5000", "a,b", {}, std::nullopt},
      {"host with a backslash", "198.51.100.9:5000", "a\\b", {}, std::nullopt},
      {"host with a tab", "198.51.100.9:5000", "a\tb", {}, std::nullopt},
      {"1025-byte host", "198.51.100.9:5000", std::string(1025, 'h'), {}, std::nullopt},
  };
  // Each case builds a fresh request; the Resolver is shared because Resolve is const.
  for (const Case& c : cases) {
    http::Request r = makeRequest(c.remote, c.host, c.headers);
    auto md = res.Resolve(r);
    // The refused cases include boundary twins of passing ones: 33 items, 4097 bytes, a 65-byte
    // proto of 60 spaces plus https, and a 1025-byte host. Each must fail with
    // ErrInvalidTrustedForwarding, not some other error that the middleware would answer with 503.
    if (!c.want) {
      ASSERT_FALSE(md) << c.name;
      EXPECT_TRUE(md.error().Is(ErrInvalidTrustedForwarding)) << c.name << ": " << md.error().Message();
      continue;
    }
    ASSERT_TRUE(md) << c.name << ": " << md.error().Message();
    EXPECT_EQ(md->ClientIP.String(), c.want->clientIP) << c.name;
    EXPECT_EQ(md->ClientIPSource, c.want->source) << c.name;
    EXPECT_EQ(md->ProxyPeerIP.String(), c.want->peer) << c.name;
    EXPECT_EQ(md->ForwardedFor, c.want->forwardedFor) << c.name;
    EXPECT_EQ(md->Scheme, c.want->scheme) << c.name;
    EXPECT_EQ(md->Host, c.want->host) << c.name;
    EXPECT_EQ(md->RequestID.size(), 32u) << c.name;
  }
}

// With no trusted networks, even a loopback peer's X-Forwarded-For and X-Forwarded-Proto are
// ignored, so the scheme stays "http".
TEST(Resolve, EmptyTrustedListIgnoresForwarding) {
  const Resolver res = resolver({});
  http::Request r = makeRequest("127.0.0.1:9000", "studio.example",
                                {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "https"}});
  auto md = res.Resolve(r);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->ClientIP, A("127.0.0.1"));
  EXPECT_EQ(md->ClientIPSource, "peer");
  EXPECT_EQ(md->Scheme, "http");
  EXPECT_EQ(md->ForwardedFor, "");
}

TEST(Resolve, RemoteAddressErrors) {
  const Resolver res = resolver({P("10.0.0.0/8")});
  struct ErrCase {
    std::string remote;
    std::string message;
  };
  for (const ErrCase& c : {ErrCase{"10.0.0.5", "requestmeta: remote address must contain host and port"},
                           ErrCase{"", "requestmeta: remote address must contain host and port"},
                           ErrCase{"localhost:80", "requestmeta: remote address is invalid"}}) {
    http::Request r = makeRequest(c.remote, "studio.example", {});
    auto md = res.Resolve(r);
    ASSERT_FALSE(md) << c.remote;
    EXPECT_EQ(md.error().Message(), c.message) << c.remote;
    EXPECT_FALSE(md.error().Is(ErrInvalidTrustedForwarding));
  }
}

TEST(New, RequestIDLength) {
  struct LenCase {
    int bytes;
    std::size_t hexLen;
  };
  // The hex length is twice the byte count; 0 selects the default of 16 bytes, giving 32 digits.
  for (LenCase c : {LenCase{0, 32}, LenCase{12, 24}, LenCase{16, 32}, LenCase{32, 64}}) {
    base::SeededRandom random(7);
    auto res = New({}, &random, c.bytes);
    ASSERT_TRUE(res) << c.bytes;
    auto md = res->Resolve(makeRequest("192.0.2.1:1", "h", {}));
    ASSERT_TRUE(md);
    EXPECT_EQ(md->RequestID.size(), c.hexLen) << c.bytes;
    EXPECT_EQ(md->RequestID.find_first_not_of("0123456789abcdef"), std::string::npos) << md->RequestID;
  }
  // 11 and 33 lie just outside the allowed 12 to 32, and -1 is refused as well.
  for (int bad : {11, 33, -1}) {
    auto res = New({}, nullptr, bad);
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().Message(), "requestmeta: request ID entropy must be 12 to 32 bytes");
  }
}

// The system source's IDs, of every allowed length mixed on one thread and drawn on
// several threads at once, are never handed out twice.
TEST(New, SystemSourceIDsAreNeverRepeated) {
  // Every resolver here uses the system source, so all IDs drawn on one thread come from that
  // thread's 1024-byte buffer. Mixing 12, 16, 31 and 32 bytes moves where each refill happens.
  std::vector<Resolver> resolvers;
  for (int bytes : {12, 16, 31, 32}) {
    auto res = New({}, nullptr, bytes);
    ASSERT_TRUE(res) << bytes;
    resolvers.push_back(*res);
  }
  // Each call makes 2000 draws, cycling through the four resolvers so that consecutive IDs have
  // different lengths.
  auto draw = [&](std::vector<std::string>& out) {
    for (int i = 0; i < 2000; ++i) {
      const Resolver& res = resolvers[static_cast<std::size_t>(i) % resolvers.size()];
      auto md = res.Resolve(makeRequest("192.0.2.1:1", "h", {}));
      ASSERT_TRUE(md);
      out.push_back(md->RequestID);
    }
  };
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  // Four threads draw at once, so buffers on different threads refill concurrently.
  for (auto& ids : perThread) threads.emplace_back([&draw, &ids] { draw(ids); });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& ids : perThread) {
    for (const std::string& id : ids) {
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      // The first 24 hex digits are compared, so that IDs of different lengths cannot hide
      // a repeat of the same bytes.
      seen.insert(id.substr(0, 24));
      ++total;
    }
  }
  // The total of 8000 is four threads times 2000 draws. The set's size matches it only if no
  // 24-digit prefix, that is no 12-byte start, repeats.
  EXPECT_EQ(total, 8000u);
  EXPECT_EQ(seen.size(), total);
}

TEST(New, RequestIDIsTheRandomBytesInLowerHexHighHalfFirst) {
  // The expected 24 digits are the four bytes' hex repeated three times. Each byte appears high
  // nibble first, so 0x0f becomes "0f".
  base::FixedRandom random(std::string("\x0f\xa0\x12\xff", 4));
  auto res = New({}, &random, 12);
  ASSERT_TRUE(res);
  auto md = res->Resolve(makeRequest("192.0.2.1:1", "h", {}));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->RequestID, "0fa012ff0fa012ff0fa012ff");
}

TEST(New, InvalidPrefixNamesItsPosition) {
  // The third prefix is default-constructed and invalid, so the message names its zero-based
  // position, 2.
  auto res = New({P("10.0.0.0/8"), P("192.0.2.0/24"), netip::Prefix{}}, nullptr, 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "requestmeta: trusted proxy 2 is invalid");
}

TEST(New, StoresPrefixesMasked) {
  auto res = New({P("10.1.2.3/8")}, nullptr, 0);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Trusted().size(), 1u);
  EXPECT_EQ(res->Trusted()[0].String(), "10.0.0.0/8");
}

TEST(Resolve, RandomFailureIsWrapped) {
  // The failing source is passed explicitly, so it is used instead of the system buffer. Its error
  // gets the "generate request ID" prefix while still matching base::ErrRandomFailed.
  base::FailingRandom random(0);
  auto res = New({}, &random, 0);
  ASSERT_TRUE(res);
  auto md = res->Resolve(makeRequest("192.0.2.1:1", "h", {}));
  ASSERT_FALSE(md);
  EXPECT_TRUE(md.error().Message().starts_with("requestmeta: generate request ID: ")) << md.error().Message();
  EXPECT_TRUE(md.error().Is(base::ErrRandomFailed));
}

// Records how often the inner handler ran and what FromContext found on the request that the
// middleware passed down.
struct Inner {
  int calls = 0;
  std::optional<Metadata> seen;
  Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++calls;
      seen = FromContext(r.Context());
      (void)w.Write("ok");
    };
  }
};

TEST(Middleware, SetsTheGeneratedRequestIDAndStoresMetadata) {
  const Resolver res = resolver({P("10.0.0.0/8")});
  Inner inner;
  Handler h = res.Middleware(inner.handler());
  // The client-chosen X-Request-ID must be ignored in favour of a freshly generated one.
  http::Request r = makeRequest("10.0.0.5:4000", "studio.example",
                                {{"X-Request-ID", "client-chosen"}, {"X-Forwarded-For", "203.0.113.7"}});
  http::ResponseRecorder w;
  h(w, r);
  ASSERT_EQ(inner.calls, 1);
  ASSERT_TRUE(inner.seen);
  EXPECT_EQ(inner.seen->ClientIP, A("203.0.113.7"));
  EXPECT_EQ(w.SentHeader().Get("X-Request-ID"), inner.seen->RequestID);
  EXPECT_NE(inner.seen->RequestID, "client-chosen");
  EXPECT_EQ(inner.seen->RequestID.size(), 32u);
  // The middleware hands next a request built with WithContext, so the caller's own request never
  // gains the metadata.
  EXPECT_FALSE(FromContext(r.Context())) << "the caller's request is left as it was";
}

TEST(Middleware, AnswersItsOwnErrors) {
  struct ErrCase {
    const char* name;
    std::string remote;
    std::string host;
    Headers headers;
    bool failRandom;
    int status;
    std::string body;
  };
  // A bad Host and a bad trusted chain map to 400. A missing port and a random failure map to 503,
  // because they are not ErrInvalidTrustedForwarding.
  const ErrCase cases[] = {
      {"bad host", "198.51.100.9:5000", "a b", {}, false, 400, "invalid forwarding metadata\n"},
      {"trusted bad chain",
       "10.0.0.5:4000",
       "h",
       {{"X-Forwarded-For", "x"}},
       false,
       400,
       "invalid forwarding metadata\n"},
      {"no port", "10.0.0.5", "h", {}, false, 503, "request metadata unavailable\n"},
      {"random failure", "10.0.0.5:4000", "h", {}, true, 503, "request metadata unavailable\n"},
  };
  for (const ErrCase& c : cases) {
    base::FailingRandom failing(0);
    // The failing source is used only for the random-failure case; every other case draws from the
    // system source.
    auto res = New({P("10.0.0.0/8")}, c.failRandom ? &failing : nullptr, 0);
    ASSERT_TRUE(res);
    Inner inner;
    Handler h = res->Middleware(inner.handler());
    http::Request r = makeRequest(c.remote, c.host, c.headers);
    http::ResponseRecorder w;
    h(w, r);
    // On error the middleware returns before setting X-Request-ID or calling next, so the inner
    // count stays 0 and the header is absent.
    EXPECT_EQ(inner.calls, 0) << c.name;
    EXPECT_EQ(w.Code(), c.status) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_FALSE(w.SentHeader().Has("X-Request-ID")) << c.name;
  }
}

// A background context holds no value under the private key, so nothing is found.
TEST(FromContext, AbsentWithoutTheMiddleware) { EXPECT_FALSE(FromContext(base::Context::Background())); }

}  // namespace
}  // namespace tavermoss::requestmeta
