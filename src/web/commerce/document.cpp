/*
 * Converts the commerce records to and from their JSON documents. Each record's members are listed
 * once, in a template per record. That template runs with either the encoder, which writes through
 * base::json::Writer, or the decoder, which reads a parsed boost::json value, so keys, key order
 * and omit rules are shared by both directions. encode opens one object and runs the member list.
 * decode parses the text, resets the record to its zero value and runs the list with a decoder;
 * that decoder's first error is shared with every nested decoder and turns all later reads into
 * no-ops.
 */
#include "web/commerce/document.h"

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"

#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace tavermoss::commerce {

namespace {

using StringMap = std::map<std::string, std::string>;

// Whether a member is left out of the document when empty, false or 0.
enum class Omit : bool { No = false, WhenEmpty = true };

// ---- the members of each record, written once for both directions ----
//
// A visitor V offers text, integer, flag, time, map, texts, list and object; the encoder
// writes each member, the decoder reads it. R is the record, const when encoding.

template <class V, class R>
void optionValueMembers(V& v, R& o) {
  v.text("id", o.ID);
  v.text("label", o.Label);
}

template <class V, class R>
void optionMembers(V& v, R& o) {
  v.text("id", o.ID);
  v.text("label", o.Label);
  v.flag("required", o.Required);
  // Values is never left out, so an option without values is written as "values":null, and the
  // decoder reads that null back as an empty list.
  v.list("values", o.Values, Omit::No, [](V& inner, auto& value) { optionValueMembers(inner, value); });
}

template <class V, class R>
void customerFieldMembers(V& v, R& f) {
  v.text("id", f.ID);
  v.text("label", f.Label);
  v.text("kind", f.Kind);
  v.flag("required", f.Required);
  // A MaxBytes of 0 and an empty Choices are left out; they still read back as 0 and empty because
  // decode starts from the zero record.
  v.integer("max_bytes", f.MaxBytes, Omit::WhenEmpty);
  v.texts("choices", f.Choices, Omit::WhenEmpty);
}

// The order of these calls is the order of the members in the document. Reordering or renaming a
// call, or changing an Omit, changes the encoded bytes and breaks the golden files the tests
// compare against.
template <class V, class R>
void productMembers(V& v, R& p) {
  v.text("id", p.ID);
  v.text("slug", p.Slug);
  v.text("kind", p.Kind);
  v.text("tax_code", p.TaxCode, Omit::WhenEmpty);
  v.text("name", p.Name);
  v.text("summary", p.Summary);
  v.text("description", p.Description);
  v.text("status", p.Status);
  v.text("inventory_mode", p.InventoryMode);
  // Each option becomes one object written by optionMembers through the same visitor; when
  // decoding, that visitor is a nested decoder whose error paths start with "options[i].".
  v.list("options", p.Options, Omit::WhenEmpty, [](V& inner, auto& o) { optionMembers(inner, o); });
  v.list("customer_fields", p.CustomerFields, Omit::WhenEmpty,
         [](V& inner, auto& f) { customerFieldMembers(inner, f); });
  v.integer("revision", p.Revision);
  v.time("created_at", p.CreatedAt);
  v.time("updated_at", p.UpdatedAt);
}

template <class V, class R>
void variantMembers(V& v, R& x) {
  v.text("id", x.ID);
  v.text("product_id", x.ProductID);
  v.text("sku", x.SKU);
  v.text("name", x.Name);
  // Selections is kept even when empty and then encodes as null; its entries come out in key
  // order, so size and colour set in that order are written colour first.
  v.map("selections", x.Selections, Omit::No);
  // The document key is inventory_mode while the field is Inventory, so searching for one name
  // will not find the other.
  v.text("inventory_mode", x.Inventory);
  v.text("status", x.Status);
  v.integer("revision", x.Revision);
  v.time("created_at", x.CreatedAt);
  v.time("updated_at", x.UpdatedAt);
}

template <class V, class R>
void priceMembers(V& v, R& p) {
  v.text("id", p.ID);
  v.text("product_id", p.ProductID);
  v.text("variant_id", p.VariantID, Omit::WhenEmpty);
  v.text("currency", p.Currency);
  v.integer("unit_amount", p.UnitAmount);
  v.flag("customer_set", p.CustomerSet);
  // A minimum or maximum of 0 is left out, so the document cannot tell 0 from an absent member;
  // both decode to 0.
  v.integer("minimum_amount", p.MinimumAmount, Omit::WhenEmpty);
  v.integer("maximum_amount", p.MaximumAmount, Omit::WhenEmpty);
  v.text("billing", p.Billing);
  v.text("interval", p.Interval, Omit::WhenEmpty);
  v.text("stripe_price_id", p.StripePriceID, Omit::WhenEmpty);
  v.text("tax_behavior", p.TaxBehavior);
  v.flag("active", p.Active);
  v.time("created_at", p.CreatedAt);
}

template <class V, class R>
void lineMembers(V& v, R& l) {
  v.text("product_id", l.ProductID);
  v.text("product_name", l.ProductName);
  v.text("product_kind", l.ProductKind);
  v.text("tax_code", l.TaxCode);
  v.text("variant_id", l.VariantID, Omit::WhenEmpty);
  v.text("variant_name", l.VariantName, Omit::WhenEmpty);
  v.text("sku", l.SKU, Omit::WhenEmpty);
  v.text("price_id", l.PriceID);
  v.text("currency", l.Currency);
  v.integer("unit_amount", l.UnitAmount);
  v.integer("quantity", l.Quantity);
  v.text("billing", l.Billing);
  v.text("interval", l.Interval, Omit::WhenEmpty);
  v.text("stripe_price_id", l.StripePriceID, Omit::WhenEmpty);
  v.text("tax_behavior", l.TaxBehavior);
  v.text("inventory_mode", l.InventoryMode);
  v.map("selections", l.Selections, Omit::WhenEmpty);
  v.map("customer_data", l.CustomerData, Omit::WhenEmpty);
}

template <class V, class R>
void policyMembers(V& v, R& p) {
  v.text("kind", p.Kind);
  // Unlike the integer revisions of catalog records, a policy's revision is text.
  v.text("revision", p.Revision);
  v.text("url", p.URL);
}

template <class V, class R>
void merchantMembers(V& v, R& m) {
  v.text("legal_name", m.LegalName);
  v.text("operating_name", m.OperatingName, Omit::WhenEmpty);
  v.text("address", m.Address);
  v.text("terms_revision", m.TermsRevision);
  v.text("privacy_revision", m.PrivacyRevision);
  v.text("refund_revision", m.RefundRevision);
  v.list("accepted_policies", m.AcceptedPolicies, Omit::WhenEmpty, [](V& inner, auto& p) { policyMembers(inner, p); });
}

template <class V, class R>
void addressMembers(V& v, R& a) {
  // Addresses use the field names as keys and omit nothing, so an unset address is still written
  // as an object of seven empty strings.
  v.text("Name", a.Name);
  v.text("Line1", a.Line1);
  v.text("Line2", a.Line2);
  v.text("City", a.City);
  v.text("Region", a.Region);
  v.text("PostalCode", a.PostalCode);
  v.text("Country", a.Country);
}

template <class V, class R>
void orderMembers(V& v, R& o) {
  // Orders, like refunds and subscriptions, use field names as keys and write every member, while
  // their lines and merchant snapshot use the snake_case lists of lineMembers and merchantMembers.
  v.text("ID", o.ID);
  v.text("OrganizationID", o.OrganizationID);
  v.text("UserID", o.UserID);
  v.text("Status", o.Status);
  v.text("Currency", o.Currency);
  v.integer("Subtotal", o.Subtotal);
  v.integer("Tax", o.Tax);
  v.integer("Shipping", o.Shipping);
  v.integer("Total", o.Total);
  // Lines is never left out: an order without lines is written with "Lines":null.
  v.list("Lines", o.Lines, Omit::No, [](V& inner, auto& l) { lineMembers(inner, l); });
  // object always writes the nested object. When decoding, an absent Merchant keeps its zero
  // value, but a null one is refused as not an object.
  v.object("Merchant", o.Merchant, [](V& inner, auto& m) { merchantMembers(inner, m); });
  v.text("BillingEmail", o.BillingEmail);
  v.object("BillingAddress", o.BillingAddress, [](V& inner, auto& a) { addressMembers(inner, a); });
  v.object("ShippingAddress", o.ShippingAddress, [](V& inner, auto& a) { addressMembers(inner, a); });
  v.text("StripeCheckoutID", o.StripeCheckoutID);
  v.text("StripePaymentIntentID", o.StripePaymentIntentID);
  v.text("StripeSubscriptionID", o.StripeSubscriptionID);
  v.text("ReceiptURL", o.ReceiptURL);
  v.text("TrackingCarrier", o.TrackingCarrier);
  v.text("TrackingNumber", o.TrackingNumber);
  v.time("CreatedAt", o.CreatedAt);
  v.time("UpdatedAt", o.UpdatedAt);
}

template <class V, class R>
void refundMembers(V& v, R& r) {
  v.text("ID", r.ID);
  v.text("OrderID", r.OrderID);
  v.text("RequestedByUserID", r.RequestedByUserID);
  v.text("StripeRefundID", r.StripeRefundID);
  v.text("PaymentIntentID", r.PaymentIntentID);
  v.text("Currency", r.Currency);
  v.text("Reason", r.Reason);
  v.text("Status", r.Status);
  v.text("Failure", r.Failure);
  v.text("PreviousOrderStatus", r.PreviousOrderStatus);
  v.integer("Amount", r.Amount);
  v.time("CreatedAt", r.CreatedAt);
  v.time("UpdatedAt", r.UpdatedAt);
}

template <class V, class R>
void subscriptionMembers(V& v, R& s) {
  v.text("ID", s.ID);
  v.text("OrganizationID", s.OrganizationID);
  v.text("CustomerID", s.CustomerID);
  v.text("Status", s.Status);
  v.text("Currency", s.Currency);
  v.text("Interval", s.Interval);
  v.integer("Amount", s.Amount);
  v.flag("CancelAtPeriodEnd", s.CancelAtPeriodEnd);
  v.time("CurrentPeriodStart", s.CurrentPeriodStart);
  v.time("CurrentPeriodEnd", s.CurrentPeriodEnd);
  // Times have no omit rule, so an unset CancelAt or CanceledAt is still written and must read
  // back as the same unset time.
  v.time("CancelAt", s.CancelAt);
  v.time("CanceledAt", s.CanceledAt);
  v.time("CreatedAt", s.CreatedAt);
  v.time("UpdatedAt", s.UpdatedAt);
}

// ---- encoding ----

class encoder {
 public:
  // Writes into the caller's writer, which must outlive the encoder; encode keeps both on its
  // stack.
  explicit encoder(base::json::Writer& w) : w_(w) {}

  void text(std::string_view key, const std::string& s, Omit omit = Omit::No) {
    // WhenEmpty drops the key itself; an empty string that may not be left out is written as "".
    if (omit == Omit::WhenEmpty && s.empty()) return;
    w_.Key(key).String(s);
  }
  void integer(std::string_view key, std::int64_t n, Omit omit = Omit::No) {
    // Only 0 counts as empty for integers, so a negative amount is always written.
    if (omit == Omit::WhenEmpty && n == 0) return;
    w_.Key(key).Int(n);
  }
  // Flags have no omit rule: false is always written.
  void flag(std::string_view key, bool b) { w_.Key(key).Bool(b); }
  void time(std::string_view key, base::Time t) { w_.Key(key).String(base::timefmt::FormatRFC3339Nano(t)); }
  void map(std::string_view key, const StringMap& m, Omit omit) {
    // An empty map becomes null unless it may be left out; the decoder reads both null and absence
    // as an empty map.
    if (m.empty()) {
      if (omit == Omit::No) w_.Key(key).Null();
      return;
    }
    // std::map iterates in byte order of its keys: the sorted form the documents use.
    w_.Key(key).BeginObject();
    for (const auto& [k, value] : m) w_.Key(k).String(value);
    w_.EndObject();
  }
  void texts(std::string_view key, const std::vector<std::string>& list, Omit omit) {
    if (list.empty()) {
      if (omit == Omit::No) w_.Key(key).Null();
      return;
    }
    w_.Key(key).StringList(list);
  }
  template <class T, class F>
  void list(std::string_view key, const std::vector<T>& list, Omit omit, F members) {
    if (list.empty()) {
      if (omit == Omit::No) w_.Key(key).Null();
      return;
    }
    w_.Key(key).BeginArray();
    for (const T& element : list) {
      w_.BeginObject();
      // members gets this same encoder, so its keys land inside the element object just opened.
      members(*this, element);
      w_.EndObject();
    }
    w_.EndArray();
  }
  template <class T, class F>
  void object(std::string_view key, const T& record, F members) {
    // There is no empty check: the nested object is written even when every member of the record
    // is empty.
    w_.Key(key).BeginObject();
    members(*this, record);
    w_.EndObject();
  }

 private:
  base::json::Writer& w_;
};

template <class R, class Members>
base::Result<std::string> encode(const R& record, Members members) {
  base::json::Writer w;
  encoder e(w);
  // The outer object is opened and closed here, so the member lists only ever write keys and
  // values into an open object.
  w.BeginObject();
  members(e, record);
  w.EndObject();
  return w.Take();
}

// ---- decoding ----

// Reads the members of one JSON object into a record. The first failure sticks and names
// the member's path; later reads do nothing.
class decoder {
 public:
  // path prefixes every error message and is empty for the root or ends in "." for nested objects.
  // err belongs to decode and is shared by all nested decoders, so a failure deep in a list also
  // stops every outer read.
  decoder(const boost::json::value& v, std::string path, std::optional<base::Error>& err)
      : path_(std::move(path)), err_(err) {
    obj_ = v.if_object();
    // A non-object leaves obj_ null, so member() finds nothing afterwards; with an empty path and
    // key the message reads "document is not an object".
    if (obj_ == nullptr) fail("", "is not an object");
  }

  void text(std::string_view key, std::string& out, Omit = Omit::No) {
    const boost::json::value* v = member(key);
    if (v == nullptr) return;
    const boost::json::string* s = v->if_string();
    // A null member is refused here as well; only maps and lists accept null.
    if (s == nullptr) return fail(key, "is not a string");
    // An absent member returns before this point and leaves out untouched, which is the zero value
    // decode set.
    out.assign(s->data(), s->size());
  }
  void integer(std::string_view key, std::int64_t& out, Omit = Omit::No) {
    const boost::json::value* v = member(key);
    if (v == nullptr) return;
    // Signed values are taken as they are; an unsigned one only up to the int64 maximum. Anything
    // else is refused, including a fraction such as 1.0 and 9223372036854775808, one past that
    // maximum.
    if (const std::int64_t* n = v->if_int64()) {
      out = *n;
    } else if (const std::uint64_t* u = v->if_uint64();
               u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(*u);
    } else {
      fail(key, "is not a 64-bit integer");
    }
  }
  void flag(std::string_view key, bool& out) {
    const boost::json::value* v = member(key);
    if (v == nullptr) return;
    const bool* b = v->if_bool();
    if (b == nullptr) return fail(key, "is not a boolean");
    out = *b;
  }
  void time(std::string_view key, base::Time& out) {
    std::string text;
    this->text(key, text);
    // A wrong type has already been recorded by text. Returning on an absent member keeps the zero
    // time instead of parsing the empty string text left behind.
    if (err_ || member(key) == nullptr) return;
    auto t = base::timefmt::ParseRFC3339(text);
    // A time without a zone is refused here.
    if (!t) return fail(key, "is not an RFC 3339 time");
    out = *t;
  }
  void map(std::string_view key, StringMap& out, Omit) {
    const boost::json::value* v = member(key);
    if (v == nullptr || v->is_null()) return;
    const boost::json::object* o = v->if_object();
    if (o == nullptr) return fail(key, "is not an object");
    // Entries are inserted into out, which decode left empty; a non-string value stops the read
    // with the earlier entries already inserted.
    for (const auto& entry : *o) {
      const boost::json::string* s = entry.value().if_string();
      if (s == nullptr) return fail(key, "holds a value that is not a string");
      out.insert_or_assign(std::string(entry.key()), std::string(s->data(), s->size()));
    }
  }
  void texts(std::string_view key, std::vector<std::string>& out, Omit) {
    const boost::json::value* v = member(key);
    if (v == nullptr || v->is_null()) return;
    const boost::json::array* a = v->if_array();
    if (a == nullptr) return fail(key, "is not an array");
    for (const boost::json::value& element : *a) {
      const boost::json::string* s = element.if_string();
      if (s == nullptr) return fail(key, "holds a value that is not a string");
      out.emplace_back(s->data(), s->size());
    }
  }
  template <class T, class F>
  void list(std::string_view key, std::vector<T>& out, Omit, F members) {
    const boost::json::value* v = member(key);
    if (v == nullptr || v->is_null()) return;
    const boost::json::array* a = v->if_array();
    if (a == nullptr) return fail(key, "is not an array");
    // The loop also checks err_, so it stops after the first element whose members failed.
    for (std::size_t i = 0; i < a->size() && !err_; ++i) {
      // Each element gets its own decoder with the path "key[i].", such as "options[1]." for the
      // second option; its constructor fails at once when the element is not an object.
      decoder inner((*a)[i], fmt::format("{}{}[{}].", path_, key, i), err_);
      // Returning before emplace_back keeps a non-object element from adding an empty record.
      if (err_) return;
      // emplace_back appends a zero-valued element that members then fills in place.
      members(inner, out.emplace_back());
    }
  }
  template <class T, class F>
  void object(std::string_view key, T& out, F members) {
    const boost::json::value* v = member(key);
    // An absent member keeps out's zero value; null falls through to the inner decoder and is
    // refused as "key is not an object".
    if (v == nullptr) return;
    // The inner path is "key.", so a wrong accepted_policies inside Merchant is reported as
    // "Merchant.accepted_policies".
    decoder inner(*v, fmt::format("{}{}.", path_, key), err_);
    if (!err_) members(inner, out);
  }

 private:
  // The member's value; null when it is absent or a failure is pending.
  const boost::json::value* member(std::string_view key) const {
    // Checking err_ here is what makes every read after the first failure do nothing.
    if (err_ || obj_ == nullptr) return nullptr;
    return obj_->if_contains(key);
  }
  void fail(std::string_view key, std::string_view what) {
    // Only the first failure is kept. Path and key are joined and a trailing dot is dropped, so
    // "options[1]." with an empty key names "options[1]"; an empty result names the document.
    if (err_) return;
    std::string where = path_ + std::string(key);
    if (!where.empty() && where.back() == '.') where.pop_back();
    // For example: "commerce: invalid document: options[0].required is not a boolean".
    err_ = base::Error::WithCode(ErrInvalidDocument, fmt::format("{}: {} {}", ErrInvalidDocument.Text(),
                                                                 where.empty() ? "document" : where, what));
  }

  const boost::json::object* obj_ = nullptr;
  std::string path_;
  std::optional<base::Error>& err_;
};

template <class R, class Members>
base::Result<void> decode(std::string_view json, R& out, Members members) {
  auto doc = base::json::Parse(json);
  // Syntax errors, trailing bytes and repeated members are reported by the parser; its message
  // follows the shared prefix.
  if (!doc)
    return base::Error::WithCode(ErrInvalidDocument,
                                 fmt::format("{}: {}", ErrInvalidDocument.Text(), doc.error().Message()));
  // Resetting out makes every absent member read as its zero value and drops what out held; this
  // is why members left out when empty still round-trip.
  out = R{};
  std::optional<base::Error> err;
  // doc must outlive d, whose obj_ points into the parsed tree.
  decoder d(doc->Root(), "", err);
  if (!err) members(d, out);
  // After a failure out keeps whatever was read before it.
  if (err) return *err;
  return base::Ok();
}

}  // namespace

// Each overload pairs a record type with its member list; the generic lambda lets the same list
// run with the encoder here and the decoder in the matching DecodeDocument.
base::Result<std::string> EncodeDocument(const Product& p) {
  return encode(p, [](auto& visitor, auto& record) { productMembers(visitor, record); });
}
base::Result<void> DecodeDocument(std::string_view json, Product& out) {
  return decode(json, out, [](auto& visitor, auto& record) { productMembers(visitor, record); });
}

base::Result<std::string> EncodeDocument(const Variant& v) {
  return encode(v, [](auto& visitor, auto& record) { variantMembers(visitor, record); });
}
base::Result<void> DecodeDocument(std::string_view json, Variant& out) {
  return decode(json, out, [](auto& visitor, auto& record) { variantMembers(visitor, record); });
}

base::Result<std::string> EncodeDocument(const Price& p) {
  return encode(p, [](auto& visitor, auto& record) { priceMembers(visitor, record); });
}
base::Result<void> DecodeDocument(std::string_view json, Price& out) {
  return decode(json, out, [](auto& visitor, auto& record) { priceMembers(visitor, record); });
}

base::Result<std::string> EncodeDocument(const Order& o) {
  return encode(o, [](auto& visitor, auto& record) { orderMembers(visitor, record); });
}
base::Result<void> DecodeDocument(std::string_view json, Order& out) {
  return decode(json, out, [](auto& visitor, auto& record) { orderMembers(visitor, record); });
}

base::Result<std::string> EncodeDocument(const Refund& r) {
  return encode(r, [](auto& visitor, auto& record) { refundMembers(visitor, record); });
}
base::Result<void> DecodeDocument(std::string_view json, Refund& out) {
  return decode(json, out, [](auto& visitor, auto& record) { refundMembers(visitor, record); });
}

base::Result<std::string> EncodeDocument(const Subscription& s) {
  return encode(s, [](auto& visitor, auto& record) { subscriptionMembers(visitor, record); });
}
base::Result<void> DecodeDocument(std::string_view json, Subscription& out) {
  return decode(json, out, [](auto& visitor, auto& record) { subscriptionMembers(visitor, record); });
}

}  // namespace tavermoss::commerce
