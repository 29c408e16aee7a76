// Request metadata on arbitrary remote addresses, hosts and forwarding headers: never
// crashes, and whatever it accepts keeps its promises (a bounded, clean host; a scheme of
// http or https; a zone-free forwarded client taken from the chain; an unmapped client).
//
// Input: lines separated by LF. Line 1 is the remote address, line 2 the Host; each later
// line names a header by its first byte ('f' X-Forwarded-For, 'p' X-Forwarded-Proto, 'h'
// X-Forwarded-Host, anything else X-Request-ID) followed by its value.
#include "web/requestmeta/requestmeta.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace tavermoss;

namespace {

const requestmeta::Resolver& resolver() {
  static const requestmeta::Resolver res = [] {
    std::vector<base::netip::Prefix> trusted;
    for (const char* p : {"10.0.0.0/8", "127.0.0.0/8", "2001:db8::/32"})
      trusted.push_back(*base::netip::ParsePrefix(p));
    static base::SeededRandom random(1);
    return *requestmeta::New(trusted, &random, 0);
  }();
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\n') {
      lines.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  auto r = base::http::Request::New("GET", "/");
  if (!r) std::abort();
  r->SetRemoteAddr(std::string(!lines.empty() ? lines[0] : ""));
  r->SetHost(std::string(lines.size() > 1 ? lines[1] : ""));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const char* name = "X-Request-ID";
    switch (lines[i][0]) {
      case 'f': name = "X-Forwarded-For"; break;
      case 'p': name = "X-Forwarded-Proto"; break;
      case 'h': name = "X-Forwarded-Host"; break;
      default: break;
    }
    r->Header().Add(name, lines[i].substr(1));
  }

  auto md = resolver().Resolve(*r);
  if (!md) return 0;
  if (md->RequestID.size() != 32) std::abort();
  if (md->Scheme != "http" && md->Scheme != "https") std::abort();
  if (md->Host.empty() || md->Host.size() > requestmeta::kMaxHostBytes) std::abort();
  if (md->Host.find_first_of(std::string_view("\\/\0\r\n\t ,", 8)) != std::string::npos) std::abort();
  if (!md->ClientIP.IsValid() || !md->ProxyPeerIP.IsValid()) std::abort();
  if (md->ClientIP.Is4In6() || md->ProxyPeerIP.Is4In6()) std::abort();
  if (md->ForwardedFor.size() > requestmeta::kMaxForwardedForBytes) std::abort();
  if (md->ClientIPSource == "peer") {
    if (md->ClientIP != md->ProxyPeerIP || !md->ForwardedFor.empty()) std::abort();
  } else if (md->ClientIPSource == "forwarded") {
    if (!md->ClientIP.Zone().empty() || md->ForwardedFor.empty()) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
