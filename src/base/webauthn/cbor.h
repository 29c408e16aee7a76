// A strict CBOR reader for the data items WebAuthn carries: attestation objects, COSE keys
// and authenticator extension outputs. libcbor's streaming decoder reads the items; this
// layer builds a small tree from them and refuses everything a well-behaved authenticator
// never sends: indefinite lengths, tags, floating-point and simple values other than
// true, false and null, map keys other than integers and text, repeated map keys, text that
// is not UTF-8, nesting deeper than a fixed limit, and containers that announce more items
// than the input could hold. The reader is iterative, so hostile nesting cannot exhaust the
// stack.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::webauthn::cbor {

inline constexpr ErrorCode ErrInvalid{"webauthn: invalid CBOR"};

// Containers may nest this deep (an attestation object with a certificate list needs 3).
inline constexpr int kMaxDepth = 16;

enum class Kind : uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null };

struct Value {
  cbor::Kind Type = Kind::Null;
  // Unsigned: the value. Negative: n, for the value -1 - n (CBOR's own form, which reaches
  // one below the smallest int64).
  uint64_t Number = 0;
  bool Boolean = false;
  // Bytes and Text: the content.
  std::string Bytes{};
  // Array: the elements. Map: key, value, key, value, ... in the order of the input.
  std::vector<Value> Items{};

  // The integer, when this is an integer that fits int64.
  std::optional<int64_t> Int() const;
  // A member of a map by integer or text key; nullptr when absent or this is not a map.
  const Value* Find(int64_t key) const;
  const Value* Find(std::string_view key) const;
  size_t MapSize() const { return Type == Kind::Map ? Items.size() / 2 : 0; }
};

// Decodes the first data item of data and sets consumed to its length in bytes. Bytes after
// the item are left to the caller.
Result<Value> DecodeFirst(std::string_view data, size_t& consumed);

// Decodes data as exactly one data item; any byte after it is an error.
Result<Value> Decode(std::string_view data);

}  // namespace tavermoss::base::webauthn::cbor
