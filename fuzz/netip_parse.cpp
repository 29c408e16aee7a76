// Addresses, prefixes and host:port pairs from configuration and forwarding headers: every
// accepted value must print in a form that parses back to the same value.
#include "base/netip/netip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace netip = tavermoss::base::netip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto a = netip::ParseAddr(s)) {
    auto again = netip::ParseAddr(a->String());
    if (!again || *again != *a) std::abort();
    netip::Addr plain = a->Unmap();
    if (plain.Unmap() != plain || (a->Is4In6() && !plain.Is4())) std::abort();
    if (a->IsLoopback() != plain.IsLoopback()) std::abort();
  }

  if (auto p = netip::ParsePrefix(s)) {
    netip::Prefix m = p->Masked();
    if (!m.IsValid() || m.Masked() != m || m.Bits() != p->Bits()) std::abort();
    if (!p->Contains(p->Addr()) || !m.Contains(p->Addr())) std::abort();
    auto again = netip::ParsePrefix(p->String());
    if (!again || *again != *p) std::abort();
  }

  if (auto ap = netip::ParseAddrPort(s)) {
    auto again = netip::ParseAddrPort(ap->String());
    if (!again || *again != *ap) std::abort();
  }

  if (auto hp = netip::SplitHostPort(s)) {
    // Joining gives back the input whenever the host needed no brackets or had them.
    std::string joined = netip::JoinHostPort(hp->host, hp->port);
    auto split = netip::SplitHostPort(joined);
    if (!split || split->host != hp->host || split->port != hp->port) std::abort();
  }
  return 0;
}
