// The values a template hands to the escaping writers.
//
// Everything a page writes is escaped unless it arrives as one of the trusted kinds below;
// they are distinct types so that an ordinary string can never reach a page unescaped by
// accident. Only TrustedHTML (in element text) and TrustedURL (in an address attribute)
// carry a privilege; TrustedCSS and TrustedJS are escaped like any other text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::vintra {

// Markup the caller vouches for (the Markdown renderer's output, for instance).
class TrustedHTML {
 public:
  TrustedHTML() = default;
  const std::string& String() const noexcept { return text_; }

 private:
  explicit TrustedHTML(std::string text) : text_(std::move(text)) {}
  friend TrustedHTML TrustHTML(std::string text);
  std::string text_;
};

// An address written without the scheme check.
class TrustedURL {
 public:
  TrustedURL() = default;
  const std::string& String() const noexcept { return text_; }

 private:
  explicit TrustedURL(std::string text) : text_(std::move(text)) {}
  friend TrustedURL TrustURL(std::string text);
  std::string text_;
};

// Style text; no writer treats it specially.
class TrustedCSS {
 public:
  TrustedCSS() = default;
  const std::string& String() const noexcept { return text_; }

 private:
  explicit TrustedCSS(std::string text) : text_(std::move(text)) {}
  friend TrustedCSS TrustCSS(std::string text);
  std::string text_;
};

// Script text; no writer treats it specially.
class TrustedJS {
 public:
  TrustedJS() = default;
  const std::string& String() const noexcept { return text_; }

 private:
  explicit TrustedJS(std::string text) : text_(std::move(text)) {}
  friend TrustedJS TrustJS(std::string text);
  std::string text_;
};

inline TrustedHTML TrustHTML(std::string text) { return TrustedHTML(std::move(text)); }
inline TrustedURL TrustURL(std::string text) { return TrustedURL(std::move(text)); }
inline TrustedCSS TrustCSS(std::string text) { return TrustedCSS(std::move(text)); }
inline TrustedJS TrustJS(std::string text) { return TrustedJS(std::move(text)); }

// A value as a writer receives it: a text, a signed integer or one of the trusted kinds.
// It never owns its text, so it is a parameter type only: build it in the call that writes
// it (`out.WriteText(view.Title)`, `out.WriteAttr("card--" + v.Accent)`), never store it.
class Value {
 public:
  enum class Kind : std::uint8_t { Text, Int, HTML, URL, CSS, JS };

  Value(std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}    // NOLINT
  Value(const std::string& text) noexcept : kind_(Kind::Text), text_(text) {}  // NOLINT
  Value(const char* text) noexcept                                             // NOLINT
      : kind_(Kind::Text), text_(text == nullptr ? std::string_view() : std::string_view(text)) {}
  Value(int v) noexcept : kind_(Kind::Int), int_(v) {}                            // NOLINT
  Value(long v) noexcept : kind_(Kind::Int), int_(v) {}                           // NOLINT
  Value(long long v) noexcept : kind_(Kind::Int), int_(v) {}                      // NOLINT
  Value(const TrustedHTML& v) noexcept : kind_(Kind::HTML), text_(v.String()) {}  // NOLINT
  Value(const TrustedURL& v) noexcept : kind_(Kind::URL), text_(v.String()) {}    // NOLINT
  Value(const TrustedCSS& v) noexcept : kind_(Kind::CSS), text_(v.String()) {}    // NOLINT
  Value(const TrustedJS& v) noexcept : kind_(Kind::JS), text_(v.String()) {}      // NOLINT

  // A bool or a char would silently print as a number; a null is no text at all.
  Value(bool) = delete;
  Value(char) = delete;
  Value(std::nullptr_t) = delete;

  Kind kind() const noexcept { return kind_; }
  // The text of a text or trusted value (empty for an integer).
  std::string_view text() const noexcept { return text_; }
  // The integer of an Int value (0 otherwise).
  std::int64_t integer() const noexcept { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
};

}  // namespace tavermoss::vintra
