// JSON for this system: strict reading over Boost.JSON and the canonical writer.
//
// Reading. A document is parsed whole with an explicit nesting limit; syntax errors,
// invalid UTF-8, lone surrogate escapes, repeated member names and excessive nesting are
// errors (values, never exceptions). Records are then read member by member through an
// ObjectReader, whose typed getters refuse a value of another JSON type and whose Finish()
// refuses every member no getter asked for:
//
//   auto doc = json::ParseFirst(bytes);              // syntax error -> "invalid"
//   if (!doc) return invalid;
//   NewsMetadata m;
//   json::ObjectReader r = doc->Object();
//   r.String("schema", m.Schema).String("headline", m.Headline).StringList("topics", m.Topics);
//   if (!r.Finish()) return invalid;                   // wrong type or unknown member
//   if (doc->HasTrailingData()) return trailing;       // a second value or other bytes
//
// Absent members leave their target untouched; null is a value of its own type, so a getter
// for a text refuses it. Integers are read exactly: "1.0", "1e2" and values outside int64
// are refused by Int. Every other number is the finite double nearest to it, the same
// wherever it stands in the text: a zero stays zero whatever its exponent ("0e400", "-0e999"
// is negative zero), one too small for a double is zero too ("1e-400"), and a number beyond
// a double's range ("1e400") makes the document invalid.
//
// Writing. The Writer emits one compact form byte for byte: no white space, members in the
// order the caller writes them, and strings escaped as AppendString describes. Stored
// documents must equal this encoding of their decoded value, so the output is part of the
// storage format: change nothing here without migrating stored data.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace tavermoss::base::json {

inline constexpr ErrorCode ErrSyntax{"json: invalid document"};
inline constexpr ErrorCode ErrTooDeep{"json: document nested too deeply"};
inline constexpr ErrorCode ErrDuplicateMember{"json: duplicate object member"};
inline constexpr ErrorCode ErrTrailingData{"json: trailing data after document"};
inline constexpr ErrorCode ErrWrongType{"json: wrong value type"};
inline constexpr ErrorCode ErrUnknownMember{"json: unknown object member"};
inline constexpr ErrorCode ErrWriter{"json: invalid writer use"};

inline constexpr int kDefaultMaxDepth = 64;

struct ParseOptions {
  // Arrays and objects may nest this deep; one more level is ErrTooDeep.
  int maxDepth = kDefaultMaxDepth;
};

class ObjectReader;

// One parsed JSON value with the text it came from (kept, so members can be read back as
// their exact source text).
class Document {
 public:
  const boost::json::value& Root() const { return root_; }
  // The source text of the value, without the white space around it.
  std::string_view Text() const { return text_; }
  // True when something other than white space followed the value.
  bool HasTrailingData() const { return trailing_; }
  // A reader over the root, which must be an object (else the reader holds ErrWrongType).
  ObjectReader Object() const;

 private:
  friend Result<Document> ParseFirst(std::string_view, ParseOptions);
  std::shared_ptr<const std::string> source_;
  std::string_view text_;
  boost::json::value root_;
  bool trailing_ = false;
};

// Parses the first JSON value of text; white space may surround it. What follows it is
// recorded, not refused (HasTrailingData), so a caller can report a bad value before
// trailing bytes. Errors: ErrSyntax (also for empty input and for a number beyond a
// double's range), ErrTooDeep, ErrDuplicateMember.
Result<Document> ParseFirst(std::string_view text, ParseOptions options = {});
// Parses text as exactly one JSON value; anything after it but white space is
// ErrTrailingData.
Result<Document> Parse(std::string_view text, ParseOptions options = {});
// True when text is exactly one JSON value that Parse accepts.
bool Valid(std::string_view text, ParseOptions options = {});

// Reads the members of one object. Getters take the member's name and a target; an absent
// member leaves the target untouched. The first error (a value of the wrong type, or one a
// nested reader refused) sticks: later getters do nothing, and Finish returns it. Each
// getter marks its member as known; Finish refuses members that no getter named.
// A reader refers into its Document, which must outlive it.
class ObjectReader {
 public:
  ObjectReader& String(std::string_view name, std::string& out);
  ObjectReader& Int(std::string_view name, int64_t& out);
  ObjectReader& Bool(std::string_view name, bool& out);
  ObjectReader& StringList(std::string_view name, std::vector<std::string>& out);
  // The member's value exactly as it stands in the source text, whatever its type.
  ObjectReader& Raw(std::string_view name, std::string& out);
  // A nested object, read by fn through its own reader (its Finish is checked here).
  ObjectReader& Object(std::string_view name, const std::function<void(ObjectReader&)>& fn);
  // An array of objects: fn runs once per element, in order, with a reader over it.
  ObjectReader& ObjectList(std::string_view name, const std::function<void(ObjectReader&)>& fn);
  // Any other value, for types the getters above do not cover: the member's value, or null
  // when it is absent or an error is pending; the member counts as known.
  const boost::json::value* Value(std::string_view name);

  bool Has(std::string_view name) const;
  // Records an error of the caller's (a value of the right type that the caller refuses),
  // unless one is already pending.
  void Fail(Error error);
  // The pending error, else ErrUnknownMember naming the first member no getter asked for.
  Result<void> Finish() const;

 private:
  friend class Document;
  ObjectReader(const boost::json::value& value, std::string_view text, std::string path);
  // A reader over the member at index member of parent, or over element element of that
  // member when element is not negative; the parent must outlive it.
  ObjectReader(const boost::json::value& value, ObjectReader& parent, int member, std::string_view name, int element);
  void init(const boost::json::value& value);
  // The reader's place for messages ("" for the document) and its source text, both
  // worked out from the parent on first use.
  std::string path() const;
  std::string_view text();
  // The source text of element element of the list at member index member ("" if unknown).
  std::string_view elementTextAt(int member, int element);
  // Index of the member, marked known; -1 when absent or an error is pending.
  int take(std::string_view name);
  const boost::json::value& valueAt(int index) const;
  std::string_view textAt(int index);
  std::string memberPath(std::string_view name) const;
  void wrongType(std::string_view name, std::string_view want, const boost::json::value& have);

  const boost::json::object* object_ = nullptr;
  std::string_view text_;
  std::string path_;
  ObjectReader* parent_ = nullptr;
  int parentMember_ = -1;
  int parentElement_ = -1;
  std::string_view parentName_;
  bool textKnown_ = false;
  std::vector<bool> known_;
  std::vector<std::string_view> memberTexts_;   // computed on first Raw
  std::vector<std::string_view> elementTexts_;  // of the list at member elementTextsOf_
  int elementTextsOf_ = -1;
  std::optional<Error> err_;
};

// The JSON type name used in messages: "object", "array", "string", "number", "bool",
// "null".
std::string_view TypeName(const boost::json::value& v);

// Appends s as a JSON string: a quotation mark; then each byte or character of s, with
// quotation mark and backslash escaped by a backslash; \b \f \n \r \t as two-character
// escapes; every other byte below 0x20, and <, > and &, as \u00xx with lower-case hex;
// U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8 as
// \ufffd; everything else as it is; and a closing quotation mark.
void AppendString(std::string& out, std::string_view s);

// Appends the JSON text json with the white space between tokens removed and with <, >, &,
// U+2028 and U+2029 inside strings escaped as AppendString escapes them; other escapes are
// kept as written. Refuses (and appends nothing) unless json is exactly one valid value.
Result<void> AppendCompact(std::string& out, std::string_view json, ParseOptions options = {});

// Streaming writer of the compact form. Commas and colons are placed by the writer. Misuse
// (a value in an object without its key, a key outside an object, unbalanced ends) and
// invalid raw values record the first error; Err() reports it, and output written after it
// is unspecified.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // A complete JSON value given as text, compacted and escaped as AppendCompact does.
  Writer& RawValue(std::string_view json);
  Writer& StringList(const std::vector<std::string>& list);

  // Members in one call. The Omit… forms leave the member out when it is empty or false.
  Writer& StringMember(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& IntMember(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& BoolMember(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& OmitEmptyString(std::string_view key, std::string_view v);
  Writer& OmitEmptyList(std::string_view key, const std::vector<std::string>& list);
  Writer& OmitFalse(std::string_view key, bool v);

  // The first error, or an error when a container is still open.
  Result<void> Err() const;
  const std::string& Bytes() const { return out_; }
  // The output, when complete and free of errors.
  Result<std::string> Take();

 private:
  void beforeValue();
  void fail(std::string_view what);

  enum class Frame : uint8_t { Object, Array };
  std::string out_;
  std::vector<Frame> stack_;
  bool first_ = true;      // no element yet in the innermost container
  bool haveKey_ = false;   // a key was written and awaits its value
  bool rootDone_ = false;  // a complete top-level value was written
  std::optional<Error> err_;
};

}  // namespace tavermoss::base::json
