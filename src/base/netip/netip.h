// IP addresses, prefixes and address-port pairs as small values, with the parsing and
// formatting rules the server relies on for listen addresses, trusted proxy networks and
// client addresses:
//  - IPv4 is four decimal octets; an octet with a leading zero ("010") is refused, so an
//    address can never be read as octal by one component and decimal by another.
//  - IPv6 follows RFC 4291 text forms, including an embedded IPv4 tail ("::ffff:1.2.3.4")
//    and an optional zone after "%"; it is written back in RFC 5952 form (lower case, the
//    longest run of two or more zero groups shortened to "::").
//  - An IPv4-mapped IPv6 address stays IPv6 until Unmap() turns it into the IPv4 address.
#pragma once

#include "base/error/error.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::base::netip {

class Prefix;

// An IPv4 or IPv6 address, possibly with an IPv6 zone. The default value is the invalid
// address, distinct from 0.0.0.0 and "::".
class Addr {
 public:
  Addr() = default;

  static Addr From4(const std::array<std::uint8_t, 4>& b);
  // An IPv6 address; an IPv4-mapped one stays IPv6 (see Unmap).
  static Addr From16(const std::array<std::uint8_t, 16>& b);
  static Addr IPv6Loopback();
  static Addr IPv6Unspecified();
  static Addr IPv4Unspecified();

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const;

  // The IPv4 address inside an IPv4-mapped IPv6 address (its zone is dropped); any other
  // address unchanged.
  Addr Unmap() const;
  // 127.0.0.0/8, ::1, and IPv4 loopback addresses in mapped form.
  bool IsLoopback() const;
  bool IsUnspecified() const;

  // The IPv6 zone, empty when there is none (always empty for IPv4).
  const std::string& Zone() const { return zone_; }
  // The same address with this zone (empty removes it); IPv4 addresses have no zone and
  // come back unchanged.
  Addr WithZone(std::string zone) const;

  // The 16-byte form (IPv4 as its mapped IPv6 form) and, for IPv4 only, the 4-byte form.
  std::array<std::uint8_t, 16> As16() const { return bytes_; }
  std::array<std::uint8_t, 4> As4() const;

  // The prefix of the given length that holds this address, host bits cleared and zone
  // removed; an error when bits is outside 0..BitLen().
  Result<netip::Prefix> Prefix(int bits) const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 with "%zone" appended; "::ffff:a.b.c.d"
  // for IPv4-mapped addresses; "invalid IP" for the invalid address.
  std::string String() const;

  // Ordered by bit length, then address, then zone.
  std::strong_ordering operator<=>(const Addr& other) const;
  bool operator==(const Addr& other) const = default;

 private:
  enum class Family : std::uint8_t { kInvalid, kV4, kV6 };
  Family family_ = Family::kInvalid;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

// Parses dotted-decimal IPv4 ("192.0.2.1"), IPv6 ("2001:db8::68") or IPv6 with a zone
// ("fe80::1%eth0"). No brackets, no port, no surrounding white space.
Result<Addr> ParseAddr(std::string_view s);

// An address and a prefix length. A prefix never carries a zone. Host bits may be set
// (ParsePrefix keeps them); Masked() clears them.
class Prefix {
 public:
  Prefix() = default;

  // Invalid when addr is invalid or bits is outside 0..addr.BitLen(); the zone is dropped.
  static Prefix From(const netip::Addr& addr, int bits);

  const netip::Addr& Addr() const { return addr_; }
  // The prefix length, -1 for an invalid prefix.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  // The same prefix with every bit after the prefix length cleared; the invalid prefix for
  // an invalid one.
  Prefix Masked() const;
  // True only when the address has the prefix's family, carries no zone and agrees with the
  // prefix in its first Bits() bits. An IPv4-mapped address is not in an IPv4 prefix.
  bool Contains(const netip::Addr& addr) const;

  // "address/bits"; "invalid Prefix" for the invalid prefix.
  std::string String() const;

  bool operator==(const Prefix& other) const = default;

 private:
  netip::Addr addr_;
  int bits_ = -1;
};

// Parses "address/bits" in CIDR notation. The bits are plain decimal (no sign, no leading
// zero) within the family's range; an IPv6 zone is refused.
Result<Prefix> ParsePrefix(std::string_view s);

// An IP address and a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(netip::Addr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const netip::Addr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "a.b.c.d:port" or "[v6]:port"; "invalid AddrPort" for an invalid address.
  std::string String() const;

  bool operator==(const AddrPort& other) const = default;

 private:
  netip::Addr addr_;
  std::uint16_t port_ = 0;
};

// Parses "a.b.c.d:port" or "[v6%zone]:port"; the brackets are required for IPv6 and refused
// for IPv4. The port is decimal, 0 to 65535.
Result<AddrPort> ParseAddrPort(std::string_view s);

// A host and port split apart; the host without brackets.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port without
// judging either (the port may be empty or a name). The failures, in the address error
// form "address <input>: <reason>": missing port in address, too many colons in address,
// missing ']' in address, unexpected '[' in address, unexpected ']' in address.
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port number written in decimal digits only (leading zeros allowed, no sign), 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view s);

}  // namespace tavermoss::base::netip
