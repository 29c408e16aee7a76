/*
 * Parses and formats IP addresses, prefixes and address-port pairs held as fixed 16-byte values.
 * Every Addr keeps its bytes in IPv6 layout, with an IPv4 address stored in the ::ffff:a.b.c.d
 * mapped form, and a family tag decides whether it counts as IPv4, IPv6 or invalid. Masking,
 * containment and formatting index into that layout, offsetting IPv4 by 12 bytes or 96 bits.
 * ParseAddr picks parse4 or parse6 by the first separator it meets, and ParsePrefix and
 * ParseAddrPort split their input and then reuse ParseAddr.
 */
#include "base/netip/netip.h"

#include "base/text/text.h"

#include <algorithm>
#include <utility>

namespace tavermoss::base::netip {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; From4 writes them before the four octets, and
// Is4In6 tests for them.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Builds "ParseAddr(<quoted input>): msg", adding " (at <quoted rest>)" when the unparsed
// remainder is known, so "1..2.3" reports at ".2.3".
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + text::Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + text::Quote(at) + ")";
  return NewError(std::move(text));
}

// Four decimal octets. Leading zeros are refused: "010" would be octal to some readers.
Result<std::array<std::uint8_t, 4>> parse4(std::string_view s, std::string_view in) {
  // fields receives an octet at each dot; val and digits track the octet being read, and pos
  // counts completed octets.
  std::array<std::uint8_t, 4> fields{};
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit arriving while the octet so far is a lone 0 means a leading zero: "010"
      // fails on its "1", while "0" alone passes.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so "256" fails at its last digit and val never grows past 2559.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A dot at the start, at the end or right after another dot would leave an empty field.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return addrError(in, "IPv4 address too long");
      fields[static_cast<std::size_t>(pos++)] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  // The last octet has no closing dot, so it is stored after the loop, once three dots have been
  // seen.
  if (pos < 3) return addrError(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(val);
  return fields;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits off any zone after the first '%' and reads 16-bit groups into ip from left to right,
// noting where "::" fell. It then shifts the groups read after "::" to the end and zero-fills the
// gap.
Result<Addr> parse6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return addrError(in, "zone must be a non-empty string");
  }

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::" in ip
  // A leading "::" puts the ellipsis at byte 0; if nothing follows, the input was "::" with or
  // without a zone.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(std::move(zone));
  }

  int i = 0;
  // i counts bytes, so eight groups end the loop at 16.
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
      if (acc > 0xffff) return addrError(in, "IPv6 field has value >=2^16", s);
    }
    // No hex digit where a group should start, such as the '[' of "[::1]".
    if (off == 0) return addrError(in, "each colon-separated field must have at least one digit", s);

    // A dot after the digits means the group just read was the first octet of an IPv4 tail. parse4
    // rereads the whole tail from s, and the hex value in acc is discarded.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      auto v4 = parse4(s, s);
      // parse4 got the tail as its input too, so its message already starts "ParseAddr(<tail>)"
      // and ends up nested inside the outer one.
      if (!v4) return addrError(in, v4.error().Message(), s);
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      s = {};
      i += 4;
      break;
    }

    // Groups are stored big-endian: "db8" becomes the bytes 0x0d, 0xb8.
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return addrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s);
      // ellipsis records the byte position the zeros will fill from; a second "::" is refused just
      // above.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // Reached when the loop stopped at 16 bytes with text left, such as a ninth group.
  if (!s.empty()) return addrError(in, "trailing garbage after address", s);

  // Example "2001:db8::1": the groups fill bytes 0..5, with ellipsis 4 and i 6, so n is 10. Bytes
  // 4..5 move to 14..15, copied from the top down so nothing is overwritten before it moves, and
  // bytes 4..13 become zero.
  if (i < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[static_cast<std::size_t>(j) + static_cast<std::size_t>(n)] = ip[static_cast<std::size_t>(j)];
    }
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return addrError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip).WithZone(std::move(zone));
}

void appendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

void appendV4(std::string& out, const std::array<std::uint8_t, 16>& b) {
  for (std::size_t i = 12; i < 16; ++i) {
    if (i > 12) out += '.';
    appendDecimal(out, b[i]);
  }
}

// Writes lower-case hex with leading zero digits dropped but at least one digit kept, so 0 prints
// "0" and 0x0db8 prints "db8".
void appendHex(std::string& out, std::uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

// Whether the first `bits` bits of a and b agree.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, std::size_t start,
                int bits) {
  // Compares whole bytes first, then the top bits of the next byte. With bits 10: one whole byte,
  // then the mask 0xff << 6 cut to a byte is 0xc0, so fe80 and febf agree but fec0 does not.
  std::size_t i = start;
  while (bits >= 8) {
    if (a[i] != b[i]) return false;
    ++i;
    bits -= 8;
  }
  if (bits > 0) {
    auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// The octets go after kMappedPrefix, so an IPv4 value has the mapped-IPv6 bytes and only family_
// tells the two apart.
Addr Addr::From4(const std::array<std::uint8_t, 4>& b) {
  Addr a;
  a.family_ = Family::kV4;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<std::uint8_t, 16>& b) {
  Addr a;
  a.family_ = Family::kV6;
  a.bytes_ = b;
  return a;
}

Addr Addr::IPv6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

Addr Addr::IPv6Unspecified() { return From16({}); }
Addr Addr::IPv4Unspecified() { return From4({}); }

bool Addr::Is4In6() const { return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin()); }

int Addr::BitLen() const {
  switch (family_) {
    case Family::kV4: return 32;
    case Family::kV6: return 128;
    case Family::kInvalid: break;
  }
  return 0;
}

// Changing the tag is enough because the bytes already have the IPv4 layout; the zone is cleared
// because IPv4 has none.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a = *this;
  a.family_ = Family::kV4;
  a.zone_.clear();
  return a;
}

// Unmapping first makes ::ffff:127.x.x.x count as loopback; any first octet of 127 counts for
// IPv4, and ::1 counts whatever its zone.
bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  if (a.Is6()) return a.bytes_ == IPv6Loopback().bytes_;
  return false;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return bytes_ == IPv4Unspecified().bytes_;
  if (Is6()) return bytes_ == std::array<std::uint8_t, 16>{};
  return false;
}

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  std::array<std::uint8_t, 4> out{};
  if (Is4() || Is4In6()) std::copy(bytes_.begin() + 12, bytes_.end(), out.begin());
  return out;
}

// An invalid address yields an invalid Prefix as a success, not an error.
Result<netip::Prefix> Addr::Prefix(int bits) const {
  if (bits < 0) return NewError("negative Prefix bits");
  if (!IsValid()) return netip::Prefix();
  if (bits > BitLen()) {
    return NewError("prefix length " + std::to_string(bits) + " too large for " + (Is4() ? "IPv4" : "IPv6"));
  }
  Addr a = *this;
  a.zone_.clear();
  int keep = bits + (Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int first = i * 8;
    if (first >= keep) {
      a.bytes_[static_cast<std::size_t>(i)] = 0;
    } else if (first + 8 > keep) {
      a.bytes_[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff << (first + 8 - keep));
    }
  }
  return netip::Prefix::From(a, bits);
}

std::string Addr::String() const {
  switch (family_) {
    case Family::kInvalid: return "invalid IP";
    case Family::kV4: {
      std::string out;
      appendV4(out, bytes_);
      return out;
    }
    case Family::kV6: break;
  }
  std::string out;
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, bytes_);
  } else {
    auto group = [this](int i) {
      const auto at = 2 * static_cast<std::size_t>(i);
      return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
    };
    // The longest run of at least two zero groups; the first one wins a tie.
    int zeroStart = -1;
    // Starting zeroLen at 1 means only runs of two or more groups qualify, and the strict
    // comparison keeps the earlier of two equal runs. For "2001:0:0:1:0:0:0:1", runs start at 1
    // (length 2) and 4 (length 3), so zeroStart is 4.
    int zeroLen = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      if (j - i > zeroLen) {
        zeroStart = i;
        zeroLen = j - i;
      }
    }
    for (int i = 0; i < 8; ++i) {
      // "::" stands in for both separators around the run, so the next group is written with no
      // extra colon; a run reaching group 8 ends the text with "::".
      if (i == zeroStart) {
        out += "::";
        i += zeroLen;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      appendHex(out, group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// Comparing BitLen first puts the invalid address (0) before every IPv4 address (32) and those
// before IPv6 (128). Bytes then compare in order, and the zone breaks ties.
std::strong_ordering Addr::operator<=>(const Addr& other) const {
  if (auto c = BitLen() <=> other.BitLen(); c != 0) return c;
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_ <=> other.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': {
        auto b = parse4(s, s);
        if (!b) return b.error();
        return Addr::From4(*b);
      }
      case ':': return parse6(s);
      case '%': return addrError(s, "missing IPv6 address");
      default: break;
    }
  }
  return addrError(s, "unable to parse IP");
}

// An out-of-range length keeps the address, without its zone, but leaves bits_ at -1, so the
// prefix is invalid.
Prefix Prefix::From(const netip::Addr& addr, int bits) {
  Prefix p;
  if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) {
    p.addr_ = addr.WithZone("");
    p.bits_ = bits;
  } else {
    p.addr_ = addr.WithZone("");
  }
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto m = addr_.Prefix(bits_);
  return m ? *m : Prefix();
}

// An IPv4 prefix is compared from byte 12 of the mapped layout; a mapped IPv6 address has BitLen
// 128 and never matches an IPv4 prefix.
bool Prefix::Contains(const netip::Addr& addr) const {
  if (!IsValid() || !addr.Zone().empty()) return false;
  if (addr.BitLen() == 0 || addr.BitLen() != addr_.BitLen()) return false;
  std::size_t start = addr.Is4() ? 12 : 0;
  return samePrefix(addr.As16(), addr_.As16(), start, bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view msg) {
    return NewError("netip.ParsePrefix(" + text::Quote(s) + "): " + std::string(msg));
  };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return fail(addr.error().Message());
  if (addr->Is6() && !addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = s.substr(slash + 1);
  // Plain decimal only: no sign, no leading zero, no blanks.
  bool plain = !bitsText.empty() && bitsText.size() <= 3 &&
               std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               !(bitsText.size() > 1 && bitsText[0] == '0');
  if (!plain) return fail("bad bits after slash: " + text::Quote(bitsText));
  int bits = 0;
  for (char c : bitsText) bits = bits * 10 + (c - '0');
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return Prefix::From(*addr, bits);
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  return "[" + addr_.String() + "]:" + std::to_string(port_);
}

// The running value is checked after each digit, so a long digit string fails once it passes 65535
// instead of wrapping.
std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Splits at the last colon, so "[::1]:80" and the bare "::1:80" both split before "80". The port
// is checked before the address.
Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return NewError("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view portText = s.substr(colon + 1);
  if (ip.empty()) return NewError("no IP");
  if (portText.empty()) return NewError("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return NewError("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  auto port = ParsePort(portText);
  if (!port) return NewError("invalid port " + text::Quote(portText) + " parsing " + text::Quote(s));
  auto addr = ParseAddr(ip);
  if (!addr) return addr.error();
  if (v6 && addr->Is4()) {
    return NewError("invalid ip:port " + text::Quote(s) + ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && addr->Is6()) {
    return NewError("invalid ip:port " + text::Quote(s) + ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(*addr, *port);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [hostport](std::string_view why) {
    return NewError("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  auto colon = hostport.rfind(':');
  // This check also covers the empty input, so hostport[0] below is never read on an empty string.
  if (colon == std::string_view::npos) return fail(kMissingPort);

  HostPort out;
  // In bracket form, '[' may only be the first character and ']' only the first close; without
  // brackets, both are forbidden everywhere.
  std::size_t noOpenFrom = 0;   // no '[' may appear from here on
  std::size_t noCloseFrom = 0;  // no ']' may appear from here on
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The first ']' must be followed directly by the last colon: "[::1]x:80" fails as a missing
    // port, and "[::1]:80:90" fails as too many colons.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    std::string_view host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
    out.host = std::string(host);
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means it needs brackets, so that the port still follows the last colon.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace tavermoss::base::netip
