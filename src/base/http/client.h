// An HTTPS client for calls to outside services (Stripe), on libcurl. It speaks https only,
// never follows a redirect, always verifies the peer's certificate and host name, and ends
// a call when the caller's context ends: at its deadline, or at once when it is cancelled.
// Request headers (where credentials travel) never appear in an error text; neither does
// the address, so nothing a caller passes can leak through a log line.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::base::http {

inline constexpr ErrorCode ErrClientInvalidRequest{"http client: invalid request"};
inline constexpr ErrorCode ErrClientTransport{"http client: transport failure"};
inline constexpr ErrorCode ErrClientResponseTooLarge{"http client: response too large"};

struct ClientConfig {
  // PEM file of the certificate authorities to trust; empty: the system's store.
  std::string CAFile{};
  // Answers with a longer body are refused (0: 4 MiB).
  std::size_t MaxResponseBytes = 0;
  // Bounds a call whose context has no deadline (0: 60 seconds).
  std::chrono::milliseconds DefaultTimeout{0};
};

struct ClientRequest {
  std::string Method = "GET";  // GET or POST
  std::string URL{};           // absolute https:// address
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};  // sent with POST
};

struct ClientResponse {
  int Status = 0;
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};

  // The first value of the header (name in lower case), or empty.
  std::string_view Header(std::string_view lowerName) const;
};

// Safe for concurrent calls: every call uses its own transfer.
class Client {
 public:
  static Result<std::unique_ptr<Client>> New(ClientConfig config = {});

  // Any status is a response, 3xx included (nothing is followed). Errors:
  // ErrClientInvalidRequest (a method other than GET and POST, an address that is not
  // https://, a header with a line break), the context's own error (wrapped, so
  // Is(ErrDeadlineExceeded) and Is(ErrCanceled) hold) when it ended the call,
  // ErrClientResponseTooLarge, or ErrClientTransport with libcurl's reason.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request) const;

 private:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  ClientConfig config_;
};

}  // namespace tavermoss::base::http
