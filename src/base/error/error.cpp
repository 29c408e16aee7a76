/*
 * Builds the immutable nodes behind Error and walks their cause trees. Each constructor or factory
 * allocates one shared Node, and wraps and joins put earlier errors into that node's causes. Is
 * and findPayload search a node and then its causes recursively, depth first. Taking the value of
 * a failed Result ends here, with a message and an abort.
 */
#include "base/error/error.h"

#include <cstdio>
#include <cstdlib>

namespace tavermoss::base {

Error::Error() {
  // All default-constructed errors share this one node, built on first use, so each costs no
  // allocation of its own.
  static const std::shared_ptr<const Node> none = [] {
    auto n = std::make_shared<Node>();
    n->text = "no error";
    return n;
  }();
  node_ = none;
}

Error::Error(const ErrorCode& code) {
  auto node = std::make_shared<Node>();
  node->code = &code;
  node->text = std::string(code.Text());
  node_ = std::move(node);
}

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::WithCode(const ErrorCode& code, std::string text) {
  auto node = std::make_shared<Node>();
  node->code = &code;
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(Error cause, std::string_view context) {
  std::string text;
  // The 2 is the length of the ": " separator.
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return WrapText(std::move(cause), std::move(text));
}

Error Error::WrapText(Error cause, std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes.push_back(std::move(cause));
  return Error(std::move(node));
}

Error Error::Join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  // A newline goes before every message but the first; an empty list yields an empty text and no
  // causes.
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->text.push_back('\n');
    node->text.append(errors[i].Message());
  }
  node->causes = std::move(errors);
  return Error(std::move(node));
}

bool Error::Is(const ErrorCode& code) const {
  if (node_->code == &code) return true;
  for (const auto& c : node_->causes) {
    if (c.Is(code)) return true;
  }
  return false;
}

const void* Error::findPayload(const std::type_info& type) const {
  // The node's own payload wins over any in its causes, and causes are tried in order.
  if (node_->payloadType != nullptr && *node_->payloadType == type) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.findPayload(type)) return p;
  }
  return nullptr;
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  // boost::system::result finds this by argument-dependent lookup when value() is taken from a
  // result holding an error.
  std::fprintf(stderr, "fatal: value of a failed Result taken at %s:%u: %s\n", loc.file_name(),
               static_cast<unsigned>(loc.line()), e.Message().c_str());
  std::abort();
}

}  // namespace tavermoss::base
