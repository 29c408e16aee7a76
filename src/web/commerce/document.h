// The JSON documents in which the commerce store keeps its records, and which the editing
// API hands out. Each record has one canonical encoding, byte for byte:
//  - compact, members in the record's field order, strings escaped as the system's JSON
//    writer escapes them (<, > and & as \u003c, \u003e and \u0026);
//  - catalog records, order lines and the merchant snapshot under snake_case keys, some of
//    them left out when empty, false or 0; orders, refunds, subscriptions and addresses
//    under their field names with every member present;
//  - a map as an object sorted by key; an empty list or map that is not left out as null;
//  - times as RFC 3339 in UTC with the fraction's trailing zeros dropped (no point for a
//    whole second), the unset time as "0001-01-01T00:00:00Z".
//
// Decoding is lenient where stored documents may have grown: members the record does not
// have are ignored and a null list or map reads as empty. A member of the wrong type, an
// integer that is not exactly a 64-bit integer, a time that is not RFC 3339, duplicate
// members and trailing bytes are refused with ErrInvalidDocument. Decoding checks no rule:
// callers Validate what they decoded.
#pragma once

#include "base/error/error.h"
#include "web/commerce/catalog.h"
#include "web/commerce/order.h"

#include <string>
#include <string_view>

namespace tavermoss::commerce {

inline constexpr base::ErrorCode ErrInvalidDocument{"commerce: invalid document"};

base::Result<std::string> EncodeDocument(const Product& p);
base::Result<std::string> EncodeDocument(const Variant& v);
base::Result<std::string> EncodeDocument(const Price& p);
base::Result<std::string> EncodeDocument(const Order& o);
base::Result<std::string> EncodeDocument(const Refund& r);
base::Result<std::string> EncodeDocument(const Subscription& s);

// Each replaces out with the decoded record; after a failure out holds an unspecified value.
base::Result<void> DecodeDocument(std::string_view json, Product& out);
base::Result<void> DecodeDocument(std::string_view json, Variant& out);
base::Result<void> DecodeDocument(std::string_view json, Price& out);
base::Result<void> DecodeDocument(std::string_view json, Order& out);
base::Result<void> DecodeDocument(std::string_view json, Refund& out);
base::Result<void> DecodeDocument(std::string_view json, Subscription& out);

// The decoded record, starting from its zero value.
template <class T>
base::Result<T> Decode(std::string_view json) {
  T out{};
  if (auto decoded = DecodeDocument(json, out); !decoded) return decoded.error();
  return out;
}

}  // namespace tavermoss::commerce
