/*
 * Implements Context as an immutable chain of shared State nodes, each holding its parent.
 * WithCancel and WithStopToken give a new node its own stop source, linked to the upstream tokens.
 * WithDeadline and withAny reuse the parent's token and source. Values are found by walking up the
 * chain, but the token and deadline are copied into each node, so Err reads only the current one.
 */
#include "base/context/context.h"

#include <functional>
#include <optional>
#include <vector>

namespace tavermoss::base {

struct Context::State {
  using Link = std::stop_callback<std::function<void()>>;
  std::shared_ptr<const State> parent;
  // The token that ends this context; shared with the parent when the node adds no
  // cancellation of its own.
  std::stop_token token;
  std::shared_ptr<std::stop_source> source;
  // Callbacks that stop `source` when an upstream token stops.
  std::vector<std::unique_ptr<Link>> links;
  std::optional<Clock::time_point> deadline;
  std::optional<std::type_index> key;
  std::any value;

  // An upstream token that can never stop needs no callback. The callback holds only a weak
  // reference, so it does not keep the source alive, and std::stop_callback runs it at once if
  // upstream has already stopped.
  void StopWhen(const std::stop_token& upstream) {
    if (!upstream.stop_possible()) return;
    std::weak_ptr<std::stop_source> weak = source;
    links.push_back(std::make_unique<Link>(upstream, std::function<void()>([weak] {
                                             if (auto s = weak.lock()) s->request_stop();
                                           })));
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, std::stop_source> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->source = std::make_shared<std::stop_source>();
  s->token = s->source->get_token();
  // The deadline is copied, so a cancelable child still expires at its parent's deadline.
  s->deadline = state_->deadline;
  s->StopWhen(state_->token);
  std::stop_source handle = *s->source;
  return {Context(std::move(s)), handle};
}

Context Context::WithStopToken(const std::stop_token& token) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->source = std::make_shared<std::stop_source>();
  s->token = s->source->get_token();
  s->deadline = state_->deadline;
  s->StopWhen(state_->token);
  s->StopWhen(token);
  return Context(std::move(s));
}

Context Context::WithoutCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;  // values are found through the parent chain; cancellation is not
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->token = state_->token;
  s->source = state_->source;
  // The earlier deadline is kept: with a parent deadline 1s away and a requested one 1h away, the
  // child keeps the 1s deadline.
  s->deadline = state_->deadline && *state_->deadline < deadline ? *state_->deadline : deadline;
  return Context(std::move(s));
}

Context Context::withAny(std::type_index key, std::any value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->token = state_->token;
  s->source = state_->source;
  s->deadline = state_->deadline;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

const std::any* Context::findAny(std::type_index key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The first match walking upward wins, so an inner value hides an outer one under the same
    // key.
    if (s->key && *s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::Done() const { return !Err().has_value(); }

Result<void> Context::Err() const {
  if (state_->token.stop_requested()) return ErrCanceled;
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports ErrCanceled.
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->token; }

}  // namespace tavermoss::base
