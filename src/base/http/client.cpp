/*
 * Runs one HTTPS GET or POST per call on a libcurl easy handle driven by a multi handle of its
 * own, so the calling thread can wait in short polls and stop early. Do validates the request,
 * builds the header list, configures an https-only transfer with strict verification and no
 * redirects, then loops until curl reports done or the context or deadline ends it. The body and
 * header callbacks fill a Transfer on Do's stack, and each path after the handle is added removes
 * it before returning.
 */
#include "base/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stop_token>

namespace tavermoss::base::http {
namespace {

constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{4} << 20;
constexpr std::chrono::milliseconds kDefaultTimeout{60'000};
// The longest the transfer loop sleeps before it looks at the deadline again; a
// cancellation wakes it at once.
constexpr std::chrono::milliseconds kPollSlice{200};

// std::call_once runs curl_global_init a single time per process even when clients are created
// from several threads at once; its result is ignored.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A CR, LF or NUL in a URL or header could end a line early and smuggle in another, so any of them
// gets the request refused.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  ClientResponse response;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
};

// Appends each body chunk unless the total would pass maxBytes; e.g. with a 1024 cap, 1000 bytes
// held and a 100-byte chunk, 1100 > 1024, so the chunk is dropped and tooLarge set.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.Body.size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.Body.append(data, n);
  return n;
}

// Called once per header line, status lines and the closing blank line included; lines with no
// colon or a colon first are skipped, names are lowered and values trimmed of the trailing CRLF.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.Headers.clear();  // a 100 Continue's headers are not the answer's
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.Headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The first stored occurrence wins; a missing header and an empty value both give an empty view.
std::string_view ClientResponse::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : Headers) {
    if (name == lowerName) return value;
  }
  return {};
}

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  globalInit();
  if (config.MaxResponseBytes == 0) config.MaxResponseBytes = kDefaultMaxResponseBytes;
  if (config.DefaultTimeout.count() <= 0) config.DefaultTimeout = kDefaultTimeout;
  return std::unique_ptr<Client>(new Client(std::move(config)));
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& request) const {
  if (request.Method != "GET" && request.Method != "POST") return Error(ErrClientInvalidRequest);
  if (!request.URL.starts_with("https://") || hasLineBreak(request.URL)) return Error(ErrClientInvalidRequest);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.Headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      return Error(ErrClientInvalidRequest);
    }
    const std::string line = name + ": " + value;
    // For an existing list append returns the same head, so release runs first to stop reset from
    // freeing the list it keeps; on null the old list stays owned and is freed on return.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::WithCode(ErrClientTransport, "http client: out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  if (ctx.Done()) return Wrap(ctx.Err().error(), "http client");

  const auto deadline = ctx.Deadline().value_or(Context::Clock::now() + config_.DefaultTimeout);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::WithCode(ErrClientTransport, "http client: cannot start a transfer");

  Transfer transfer;
  transfer.maxBytes = config_.MaxResponseBytes;
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A loopback service is never reached through a proxy of the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (!config_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.CAFile.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // An empty string has curl offer every encoding it supports and decode the body, so
  // MaxResponseBytes caps decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Curl's own timeout mirrors the deadline as a second bound; a deadline already past still
  // yields 1 ms, since 0 would mean no timeout to curl.
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Error::WithCode(ErrClientTransport, "http client: cannot start a transfer");
  }
  // A cancellation wakes the poll below at once.
  CURLM* m = multi.get();
  // Declared after multi, the callback is destroyed before the multi handle; if stop was already
  // requested it runs at once and the first poll does not sleep.
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<Error> contextEnded;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      (void)curl_multi_remove_handle(m, h);
      return Error::WithCode(ErrClientTransport, "http client: transfer failed");
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      contextEnded = ctx.Err().error();
      break;
    }
    const auto now = Context::Clock::now();
    if (now >= deadline) {
      contextEnded = Error(ErrDeadlineExceeded);
      break;
    }
    // Sleeps at most 200 ms, or until 1 ms past a nearer deadline; e.g. 50 ms left gives a 51 ms
    // poll, so the next pass sees now >= deadline.
    const auto slice = std::min(kPollSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                                std::chrono::milliseconds(1));
    (void)curl_multi_poll(m, nullptr, 0, static_cast<int>(slice.count()), nullptr);
  }
  (void)curl_multi_remove_handle(m, h);

  // Context endings come first, then the size cap, whose write error would otherwise read as a
  // transport failure, then curl's timeout as a deadline error.
  if (contextEnded) return Wrap(*contextEnded, "http client");
  if (transfer.tooLarge) return Error(ErrClientResponseTooLarge);
  if (result == CURLE_OPERATION_TIMEDOUT) return Wrap(Error(ErrDeadlineExceeded), "http client");
  if (result != CURLE_OK) {
    const std::string reason = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
    return Error::WithCode(ErrClientTransport, fmt::format("http client: {}", reason));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.Status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace tavermoss::base::http
