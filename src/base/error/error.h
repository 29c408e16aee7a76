// Errors as values. An Error is an immutable, cheaply copied tree node:
//  - an optional identity (an ErrorCode, compared by address), for errors callers test for;
//  - a text, the whole message (a wrap puts the cause wherever its text says);
//  - an optional typed payload, for errors that carry fields (found again with As<T>());
//  - any number of causes; Is() and As() search the whole tree.
#pragma once

#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tavermoss::base {

// A static error identity. Declare each once per package:
//   inline constexpr base::ErrorCode ErrUserNotFound{"auth: user not found"};
// Two codes are the same error only when they are the same object.
class ErrorCode {
 public:
  constexpr explicit ErrorCode(std::string_view text) : text_(text) {}
  ErrorCode(const ErrorCode&) = delete;
  ErrorCode& operator=(const ErrorCode&) = delete;
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // Only for containers and Result's error() of a success; its text says so.
  Error();
  // The sentinel error itself.
  Error(const ErrorCode& code);  // NOLINT(google-explicit-constructor): sentinels convert implicitly
  // A fresh error with this text and no identity.
  static Error New(std::string text);
  // A fresh error with an identity but a text of its own (an identity whose message varies).
  static Error WithCode(const ErrorCode& code, std::string text);
  // "context: cause": the one way to put an error in its context.
  static Error Wrap(Error cause, std::string_view context);
  // The cause under a text of the caller's making that stands instead of the cause's own
  // (the cause is still found by Is and As); for "context: cause", Wrap.
  static Error WrapText(Error cause, std::string text);
  // Several errors as one; the text is each message on its own line.
  static Error Join(std::vector<Error> errors);
  // A fresh error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload, const ErrorCode* code = nullptr) {
    auto node = std::make_shared<Node>();
    node->code = code;
    node->text = std::move(text);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payloadType = &typeid(T);
    return Error(std::move(node));
  }

  const std::string& Message() const { return node_->text; }
  // The identity of this node alone (not of its causes).
  const ErrorCode* Code() const { return node_->code; }
  const std::vector<Error>& Causes() const { return node_->causes; }
  // True when this error or any cause, at any depth, has the identity.
  bool Is(const ErrorCode& code) const;
  // The first payload of type T in the tree, depth first; nullptr when there is none.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(findPayload(typeid(T)));
  }

 private:
  struct Node {
    const ErrorCode* code = nullptr;
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* findPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

// Convenience spellings used all over the code base.
inline Error Wrap(Error cause, std::string_view context) { return Error::Wrap(std::move(cause), context); }
inline Error NewError(std::string text) { return Error::New(std::move(text)); }

// Reached only when a Result's value is taken although it holds an error: a programming
// fault, so the process stops with the message rather than throwing.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace tavermoss::base

// TM_TRY(expr): evaluates a Result; on error returns that error from the enclosing
// function (whose Result may have another value type), else yields the value.
#define TM_TRY(expr)                                    \
  __extension__({                                       \
    auto&& tm_try_result_ = (expr);                     \
    if (!tm_try_result_) return tm_try_result_.error(); \
    std::move(tm_try_result_).value();                  \
  })
