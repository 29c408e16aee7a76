/*
 * Parses JSON and reads and writes it for the packages above. Parsing drives Boost.JSON's
 * basic_parser with StrictHandler, which builds the value, fails on repeated member names and on
 * doubles that are not finite, and rereads doubles from their text. ParseFirst keeps its own copy
 * of the consumed text, so ObjectReader can hand out a member's source text as written, which it
 * finds with small scanners that trust the parser's verdict and runs only when a Raw read or a
 * nested reader needs it. ObjectReader takes members by name, keeps its first error and, in
 * Finish, reports any member nobody took. Writer builds compact text with a stack of open frames,
 * escaping strings in AppendString and checking raw values through AppendCompact.
 */
#include "base/json/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "base/text/text.h"

namespace tavermoss::base::json {
namespace {

namespace bj = boost::json;

// For the text of a JSON number too far from one for a double to hold: whether it is too
// small (so it rounds to zero) rather than too large. The power of ten of its first
// significant digit decides; an exponent too long to count stays far beyond any double.
bool BelowSmallestDouble(std::string_view number) {
  // The exponent is capped here so that an exponent of any length cannot overflow while it is
  // read; 2 to the 40th is far beyond the roughly 300 powers of ten a double spans.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = number.starts_with('-') ? 1 : 0;
  std::optional<std::int64_t> lead;  // the power of ten of the first digit that is not a zero
  std::int64_t place = 0;
  // Integer part: lead first holds minus the position of the first nonzero digit, and once the
  // count of integer digits is known it becomes that digit's power; for "00123" the '1' sits at
  // position 2, there are 5 digits, so lead = -2 + 5 - 1 = 2, as in 1.23e2.
  for (; i < number.size() && digit(number[i]); ++i, ++place) {
    if (!lead && number[i] != '0') lead = -place;
  }
  if (lead) *lead += place - 1;
  if (i < number.size() && number[i] == '.') {
    // Fraction part: the first fractional digit has power -1, the next -2, and so on; in "0.0005"
    // the '5' gives lead = -4.
    for (++i, place = -1; i < number.size() && digit(number[i]); ++i, --place) {
      if (!lead && number[i] != '0') lead = place;
    }
  }
  // No nonzero digit at all means the number is zero, which counts as small.
  if (!lead) return true;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) negative = number[i++] == '-';
    for (; i < number.size() && digit(number[i]); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), kFar);
  }
  // The result is meaningful only for text that from_chars already found out of range: "1e-400"
  // gives -400 and is small, "1e400" gives 400 and is large.
  return *lead + (negative ? -exponent : exponent) < 0;
}

// Builds the value like Boost.JSON's own parser does, and also remembers the member names
// of every open object so that a repeated name fails the parse: the object type keeps only
// one of them, and which one a reader would see is not something stored data should depend
// on.
class StrictHandler {
 public:
  // basic_parser reads these limits from its handler; taking them from Boost.JSON's own containers
  // lets it accept nothing the value stack could not hold.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // A value_stack must be reset before anything is pushed onto it.
  StrictHandler() { st.reset(); }

  bj::value_stack st;
  std::vector<std::string> keys;     // names of the members of every open object
  std::vector<size_t> objectStarts;  // where each open object's names begin in keys
  std::string keyPart;
  std::string numberPart;  // a number's text so far, when it comes in pieces
  std::optional<std::string> duplicate;
  bool outOfRange = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    // Marks where this object's names begin in keys, so a nested object's names can be checked and
    // dropped apart from its parent's.
    objectStarts.push_back(keys.size());
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    const size_t start = objectStarts.back();
    objectStarts.pop_back();
    // An object with a single member cannot repeat a name, so its name is never compared.
    if (n > 1) {
      if (auto dup = firstRepeatedName(start); dup) {
        duplicate = std::string(*dup);
        ec = bj::error::syntax;
        return false;
      }
    }
    // Dropping this object's names leaves the enclosing object's names at the end of keys again.
    keys.resize(start);
    st.push_object(n);
    return true;
  }
  // The least repeated name (in byte order) among the open object's names from start on,
  // if any. Small objects, the usual ones, are compared pair by pair without sorting a
  // copy of their names; both ways name the same member.
  std::optional<std::string_view> firstRepeatedName(size_t start) const {
    // Up to 16 names are compared pair by pair, at most 120 comparisons; larger objects sort a
    // copy of views instead.
    constexpr size_t kPairwise = 16;
    const size_t n = keys.size() - start;
    std::optional<std::string_view> least;
    if (n <= kPairwise) {
      for (size_t i = start; i < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size(); ++j) {
          // Keeping the least repeated name makes the answer match the sorted path: for names b,
          // a, b, a both report "a".
          if (keys[i] == keys[j] && (!least || keys[i] < *least)) least = keys[i];
        }
      }
      return least;
    }
    std::vector<std::string_view> names(keys.begin() + static_cast<std::ptrdiff_t>(start), keys.end());
    std::sort(names.begin(), names.end());
    // After sorting, the first adjacent equal pair is the smallest repeated name.
    auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup != names.end()) least = *dup;
    return least;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    // A long name arrives in pieces; each piece goes to the value stack and is also gathered in
    // keyPart so the full name can be checked for repeats.
    st.push_chars(s);
    keyPart.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    keyPart.append(s.data(), s.size());
    keys.push_back(std::move(keyPart));
    // Clearing after the move leaves keyPart in a known empty state for the next name.
    keyPart.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    // Pieces of a number are kept until the number ends; an integer ending clears them, since only
    // doubles are read again from text.
    numberPart.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    numberPart.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    numberPart.clear();
    st.push_uint64(u);
    return true;
  }
  // The library's own value is only close: it computes it in a quick way or a careful one
  // depending on how many bytes follow the number in the buffer, and the two may differ in
  // the last digit. The number is therefore read again from its text, rounded correctly,
  // so one text always gives one value. A value that is not a finite number must never come
  // out of a document: NaN is not equal to itself, so it could never be compared or
  // validated as the number that was written.
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view text(s.data(), s.size());
    // When pieces came before, s holds only the last of them, so the full text is the gathered
    // pieces plus s.
    if (!numberPart.empty()) {
      numberPart.append(text);
      text = numberPart;
    }
    double d = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    // A number too small to hold becomes a zero of its sign, so "-1e-400" yields -0.0.
    if (err == std::errc::result_out_of_range && BelowSmallestDouble(text)) {
      d = text.starts_with('-') ? -0.0 : 0.0;
    } else if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
      // Overflow such as "1e400", a text from_chars could not read in full, or a value that is not
      // finite all fail the parse; the flag lets ParseFirst name the cause instead of the generic
      // code.
      outOfRange = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    numberPart.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// The four whitespace characters JSON allows between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The scanners below run only over text the parser has accepted.
size_t SkipString(std::string_view s, size_t i) {
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  // The result points just past the closing quote and never past the end of the text.
  return std::min(i + 1, s.size());
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one count, which the parser's acceptance keeps balanced; strings
    // are skipped whole so brackets inside them are not counted.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i;
      }
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The source texts of the member values of an object, in order.
std::vector<std::string_view> MemberTexts(std::string_view object) {
  std::vector<std::string_view> out;
  // Starts at 1 to step over the opening brace.
  size_t i = 1;
  while (true) {
    i = SkipSpace(object, i);
    if (i >= object.size() || object[i] == '}') break;
    i = SkipString(object, i);
    // The +1 steps over the colon that the parser guaranteed is there.
    i = SkipSpace(object, i) + 1;  // the colon
    i = SkipSpace(object, i);
    const size_t start = i;
    i = SkipValue(object, i);
    out.push_back(object.substr(start, i - start));
    i = SkipSpace(object, i);
    // A comma after the last member is never present in accepted text, so the loop then stops at
    // the closing brace.
    if (i < object.size() && object[i] == ',') ++i;
  }
  return out;
}

// The source texts of the elements of an array, in order.
std::vector<std::string_view> ElementTexts(std::string_view array) {
  std::vector<std::string_view> out;
  // Starts at 1 to step over the opening bracket.
  size_t i = 1;
  while (true) {
    i = SkipSpace(array, i);
    if (i >= array.size() || array[i] == ']') break;
    const size_t start = i;
    i = SkipValue(array, i);
    out.push_back(array.substr(start, i - start));
    i = SkipSpace(array, i);
    if (i < array.size() && array[i] == ',') ++i;
  }
  return out;
}

// Member names from the input appear in messages quoted and cut short.
std::string QuoteName(std::string_view name) {
  // Names longer than 64 bytes are cut to 64 and "..." is added after the quotes, so a huge name
  // cannot swell a message.
  constexpr size_t kMax = 64;
  if (name.size() > kMax) return text::Quote(name.substr(0, kMax)) + "...";
  return text::Quote(name);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<Document> ParseFirst(std::string_view text, ParseOptions options) {
  // A depth below one could accept nothing, so it is refused before parsing.
  if (options.maxDepth < 1) return Error::WithCode(ErrSyntax, "json: invalid document: depth limit must be positive");
  bj::parse_options opts;
  opts.max_depth = static_cast<std::size_t>(options.maxDepth);
  try {
    bj::basic_parser<StrictHandler> parser(opts);
    bj::error_code ec;
    // With more set to false the text is the whole input; the parser stops after one value and
    // reports how many bytes it used, leaving any rest to the trailing check.
    const size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    // The handler's flags are checked before the error code, because a handler failure sets only a
    // generic code and the flag names the real cause.
    if (parser.handler().duplicate) {
      return Error::WithCode(ErrDuplicateMember,
                             "json: duplicate object member " + QuoteName(*parser.handler().duplicate));
    }
    if (parser.handler().outOfRange) {
      return Error::WithCode(ErrSyntax, "json: invalid document: number out of range");
    }
    if (ec == bj::error::too_deep) {
      return Error::WithCode(ErrTooDeep, fmt::format("json: document nested deeper than {} levels", options.maxDepth));
    }
    if (ec) return Error::WithCode(ErrSyntax, "json: invalid document: " + ec.message());
    Document doc;
    doc.root_ = parser.handler().st.release();
    // The consumed text is copied into shared storage, so every copy of the Document and every
    // view into it stays valid after the caller's text is gone.
    auto source = std::make_shared<std::string>(text.substr(0, consumed));
    size_t start = SkipSpace(*source, 0);
    size_t end = source->size();
    while (end > start && IsSpace((*source)[end - 1])) --end;
    // Surrounding whitespace is trimmed, so Raw reads and AppendCompact start at the value's first
    // character.
    doc.text_ = std::string_view(*source).substr(start, end - start);
    doc.source_ = std::move(source);
    doc.trailing_ = consumed < text.size();
    return doc;
  } catch (const std::exception& e) {
    // Allocation failures and sizes beyond the library's limits.
    return Error::WithCode(ErrSyntax, std::string("json: invalid document: ") + e.what());
  }
}

Result<Document> Parse(std::string_view text, ParseOptions options) {
  auto doc = ParseFirst(text, options);
  // Parse allows exactly one value; ParseFirst leaves what follows the value for its caller to
  // deal with.
  if (doc && doc->HasTrailingData()) return Error(ErrTrailingData);
  return doc;
}

bool Valid(std::string_view text, ParseOptions options) { return Parse(text, options).has_value(); }

ObjectReader Document::Object() const { return ObjectReader(root_, text_, ""); }

std::string_view TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case bj::kind::object: return "object";
    case bj::kind::array: return "array";
    case bj::kind::string: return "string";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::null: return "null";
  }
  // Every kind is covered above; this return only keeps the function from falling off the end.
  return "unknown";
}

ObjectReader::ObjectReader(const boost::json::value& value, std::string_view text, std::string path)
    : text_(text), path_(std::move(path)) {
  init(value);
}

ObjectReader::ObjectReader(const boost::json::value& value, ObjectReader& parent, int member, std::string_view name,
                           int element)
    : parent_(&parent), parentMember_(member), parentElement_(element), parentName_(name) {
  init(value);
}

void ObjectReader::init(const boost::json::value& value) {
  object_ = value.if_object();
  // A value that is not an object sets the error right away, and known_ stays empty, so Finish
  // reports only that error.
  if (object_ == nullptr) {
    const std::string path = this->path();
    err_ = Error::WithCode(
        ErrWrongType, fmt::format("json: {}: want object, have {}", path.empty() ? "document" : path, TypeName(value)));
    return;
  }
  // One flag per member, set when the member is taken; Finish reports the first one still unset.
  known_.assign(object_->size(), false);
}

std::string ObjectReader::path() const {
  if (parent_ == nullptr) return path_;
  // A child's path is its parent's path to the member, plus the element index for a list item, so
  // element 2 of a root member "items" reads as the quoted name followed by "[2]".
  std::string out = parent_->memberPath(parentName_);
  if (parentElement_ >= 0) out += fmt::format("[{}]", parentElement_);
  return out;
}

std::string_view ObjectReader::text() {
  // textKnown_ makes the lookup happen once, even when it finds no text.
  if (parent_ != nullptr && !textKnown_) {
    textKnown_ = true;
    text_ =
        parentElement_ >= 0 ? parent_->elementTextAt(parentMember_, parentElement_) : parent_->textAt(parentMember_);
  }
  return text_;
}

std::string_view ObjectReader::elementTextAt(int member, int element) {
  // The list's elements are split once, not again for each element that asks.
  if (elementTextsOf_ != member) {
    const std::string_view list = textAt(member);
    elementTexts_ = list.empty() ? std::vector<std::string_view>() : ElementTexts(list);
    elementTextsOf_ = member;
  }
  const auto k = static_cast<size_t>(element);
  // An index past the split elements gives empty text, not an error.
  return k < elementTexts_.size() ? elementTexts_[k] : std::string_view();
}

std::string ObjectReader::memberPath(std::string_view name) const {
  const std::string path = this->path();
  return path.empty() ? QuoteName(name) : path + "." + QuoteName(name);
}

int ObjectReader::take(std::string_view name) {
  // After a failure every later read finds nothing, so the first error is the one reported.
  if (err_ || object_ == nullptr) return -1;
  auto it = object_->find(bj::string_view(name.data(), name.size()));
  if (it == object_->end()) return -1;
  // The parse rejects repeated names and the object keeps members in insertion order, so this
  // index also picks the member's source text in MemberTexts and its flag in known_.
  const int index = static_cast<int>(it - object_->begin());
  known_[static_cast<size_t>(index)] = true;
  return index;
}

const boost::json::value& ObjectReader::valueAt(int index) const { return (object_->begin() + index)->value(); }

std::string_view ObjectReader::textAt(int index) {
  // Member texts are split on the first request; if there is no text the list stays empty and
  // every request returns empty text.
  if (memberTexts_.empty() && !text().empty()) memberTexts_ = MemberTexts(text_);
  if (static_cast<size_t>(index) >= memberTexts_.size()) return {};
  return memberTexts_[static_cast<size_t>(index)];
}

void ObjectReader::wrongType(std::string_view name, std::string_view want, const boost::json::value& have) {
  err_ = Error::WithCode(ErrWrongType,
                         fmt::format("json: member {}: want {}, have {}", memberPath(name), want, TypeName(have)));
}

ObjectReader& ObjectReader::String(std::string_view name, std::string& out) {
  const int i = take(name);
  if (i < 0) return *this;
  const auto& v = valueAt(i);
  if (const auto* s = v.if_string()) {
    out.assign(s->data(), s->size());
  } else {
    wrongType(name, "string", v);
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view name, int64_t& out) {
  const int i = take(name);
  if (i < 0) return *this;
  const auto& v = valueAt(i);
  // The parser keeps integers that fit in int64 as int64; any fraction or exponent makes a
  // double, and larger values a uint64 or a double: none of them is an exact int64.
  if (const auto* n = v.if_int64()) {
    out = *n;
  } else if (v.is_number()) {
    // A number that is not an int64, such as 1.0, 1e3 or 2 to the 63rd, gets its own message
    // instead of the generic wrong type.
    err_ = Error::WithCode(ErrWrongType, fmt::format("json: member {}: want a 64-bit integer", memberPath(name)));
  } else {
    wrongType(name, "number", v);
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view name, bool& out) {
  const int i = take(name);
  if (i < 0) return *this;
  const auto& v = valueAt(i);
  if (const auto* b = v.if_bool()) {
    out = *b;
  } else {
    wrongType(name, "bool", v);
  }
  return *this;
}

ObjectReader& ObjectReader::StringList(std::string_view name, std::vector<std::string>& out) {
  const int i = take(name);
  if (i < 0) return *this;
  const auto& v = valueAt(i);
  const auto* a = v.if_array();
  if (a == nullptr) {
    wrongType(name, "array", v);
    return *this;
  }
  // The list is filled aside, so out is left as it was when any element is not a string.
  std::vector<std::string> list;
  list.reserve(a->size());
  for (size_t k = 0; k < a->size(); ++k) {
    const auto* s = (*a)[k].if_string();
    if (s == nullptr) {
      err_ = Error::WithCode(ErrWrongType, fmt::format("json: member {}[{}]: want string, have {}", memberPath(name), k,
                                                       TypeName((*a)[k])));
      return *this;
    }
    list.emplace_back(s->data(), s->size());
  }
  out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::Raw(std::string_view name, std::string& out) {
  const int i = take(name);
  if (i < 0) return *this;
  // The member's value exactly as written in the source, spaces and escapes included.
  out.assign(textAt(i));
  return *this;
}

ObjectReader& ObjectReader::Object(std::string_view name, const std::function<void(ObjectReader&)>& fn) {
  const int i = take(name);
  if (i < 0) return *this;
  const auto& v = valueAt(i);
  if (!v.is_object()) {
    wrongType(name, "object", v);
    return *this;
  }
  // The child's source text and path are worked out only if a Raw read or an error needs them.
  ObjectReader child(v, *this, i, name, -1);
  fn(child);
  // The child's first error, or its first member nobody took, becomes this reader's error.
  if (auto done = child.Finish(); !done) err_ = done.error();
  return *this;
}

ObjectReader& ObjectReader::ObjectList(std::string_view name, const std::function<void(ObjectReader&)>& fn) {
  const int i = take(name);
  if (i < 0) return *this;
  const auto& v = valueAt(i);
  const auto* a = v.if_array();
  if (a == nullptr) {
    wrongType(name, "array", v);
    return *this;
  }
  for (size_t k = 0; k < a->size(); ++k) {
    ObjectReader child((*a)[k], *this, i, name, static_cast<int>(k));
    // An element that is not an object skips fn; its Finish then returns the wrong-type error and
    // the loop stops at that element.
    if (!child.err_) fn(child);
    if (auto done = child.Finish(); !done) {
      err_ = done.error();
      return *this;
    }
  }
  return *this;
}

const boost::json::value* ObjectReader::Value(std::string_view name) {
  const int i = take(name);
  if (i < 0) return nullptr;
  // The member counts as taken whatever its type; checking it is left to the caller.
  return &valueAt(i);
}

bool ObjectReader::Has(std::string_view name) const {
  // Has does not mark the member taken, so a member only checked here still fails Finish.
  return object_ != nullptr && object_->contains(bj::string_view(name.data(), name.size()));
}

void ObjectReader::Fail(Error error) {
  // Only the first error is kept; later ones are dropped.
  if (!err_) err_ = std::move(error);
}

Result<void> ObjectReader::Finish() const {
  if (err_) return *err_;
  for (size_t i = 0; i < known_.size(); ++i) {
    if (!known_[i]) {
      // The first unread member in object order is named; the rest are not listed.
      const auto key = (object_->begin() + static_cast<std::ptrdiff_t>(i))->key();
      return Error::WithCode(ErrUnknownMember,
                             "json: unknown member " + memberPath(std::string_view(key.data(), key.size())));
    }
  }
  return Ok();
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // bytes from start to i are copied as they are
  size_t i = 0;
  // Plain bytes are copied in runs: flush writes everything from start up to i before an escape.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      // Each byte that does not start a valid sequence becomes one U+FFFD escape, and decoding
      // resumes at the next byte.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped even though JSON allows them raw.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush();
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(r.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.size);
  }
  flush();
  out.push_back('"');
}

Result<void> AppendCompact(std::string& out, std::string_view json, ParseOptions options) {
  // Parsing first rejects anything that is not one complete document, so the scan below can trust
  // its quotes and escapes.
  auto doc = Parse(json, options);
  if (!doc) return doc.error();
  const std::string_view s = doc->Text();
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      // Whitespace outside strings is dropped; inside strings every byte is kept except the
      // escapes below.
      if (IsSpace(c)) continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // The escaped character is copied as is, so an escaped quote does not end the string;
        // accepted text always has a character after a backslash.
        out.push_back(s[++i]);  // the escaped character, kept as written
        break;
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // These three bytes are the UTF-8 form of U+2028 and U+2029, escaped here as AppendString
        // does.
        if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return Ok();
}

void Writer::fail(std::string_view what) {
  // Only the first misuse is kept; writing goes on, but Err and Take report that first misuse.
  if (!err_) err_ = Error::WithCode(ErrWriter, fmt::format("json: invalid writer use: {}", what));
}

void Writer::beforeValue() {
  // At the top level only one value is allowed; inside an object a key must come first; inside an
  // array every element but the first gets a comma.
  if (stack_.empty()) {
    if (rootDone_) fail("second top-level value");
    return;
  }
  if (stack_.back() == Frame::Object) {
    if (!haveKey_) fail("object member without a key");
    haveKey_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Frame::Object);
  // A new container starts with first_ set, so its first member or element gets no comma.
  first_ = true;
  return *this;
}

Writer& Writer::EndObject() {
  // Ending an object right after a key would leave that key without a value, so it is refused like
  // an unmatched end.
  if (stack_.empty() || stack_.back() != Frame::Object || haveKey_) {
    fail("object end without a matching begin or after a key");
    return *this;
  }
  out_.push_back('}');
  stack_.pop_back();
  // Clearing first_ makes the next sibling of the closed container get a comma.
  first_ = false;
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Frame::Array);
  first_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back() != Frame::Array) {
    fail("array end without a matching begin");
    return *this;
  }
  out_.push_back(']');
  stack_.pop_back();
  first_ = false;
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || stack_.back() != Frame::Object || haveKey_) {
    fail("key outside an object or after another key");
    return *this;
  }
  // In objects the comma goes before the key, which is why beforeValue adds none there.
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendString(out_, key);
  out_.push_back(':');
  haveKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  // Closing a scalar at the top level marks the single root value as written.
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::RawValue(std::string_view json) {
  beforeValue();
  if (auto done = AppendCompact(out_, json); !done) {
    // A raw value that does not parse keeps the first writer error if there was one, and the root
    // is not marked as written.
    if (!err_) err_ = Wrap(done.error(), "json: raw value");
    return *this;
  }
  if (stack_.empty()) rootDone_ = true;
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& list) {
  // The list is written as a value, so inside an object a Key must come first.
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Writer& Writer::OmitEmptyString(std::string_view key, std::string_view v) {
  // The Omit helpers write neither key nor value when the value is empty or false.
  if (!v.empty()) Key(key).String(v);
  return *this;
}

Writer& Writer::OmitEmptyList(std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) Key(key).StringList(list);
  return *this;
}

Writer& Writer::OmitFalse(std::string_view key, bool v) {
  if (v) Key(key).Bool(true);
  return *this;
}

Result<void> Writer::Err() const {
  if (err_) return *err_;
  // An object or array still open means the text is not complete JSON.
  if (!stack_.empty()) return Error::WithCode(ErrWriter, "json: invalid writer use: unclosed object or array");
  return Ok();
}

Result<std::string> Writer::Take() {
  TM_TRY(Err());
  // An empty writer is an error, so Take returns text only when one complete value was written.
  if (!rootDone_) return Error::WithCode(ErrWriter, "json: invalid writer use: nothing written");
  return std::move(out_);
}

}  // namespace tavermoss::base::json
