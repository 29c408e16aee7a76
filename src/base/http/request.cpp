/*
 * Implements Request. It parses and stores the request target, and holds the body either as a
 * shared string or as a stream. Either form is wrapped in a reader that enforces the body limit,
 * and ParseForm builds the form values from an urlencoded body and the query. ReadBody turns a
 * streamed body into a stored string, after which Body, BodyLength and OpenBody see the stored
 * bytes. ParseForm reads the body through ReadBody and does its work only once per request.
 */
#include "base/http/request.h"

#include <algorithm>

namespace tavermoss::base::http {
namespace {

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass; only ASCII controls, space and DEL count.
    return c <= 0x20 || c == 0x7f;
  });
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  // Folds only ASCII letters; every other byte must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

// The media type of a Content-Type value: before any ";", trimmed, lower-cased.
std::string mediaType(std::string_view contentType) {
  // With no ";", find returns npos and substr keeps the whole value.
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Until SetTarget is called, the host is a fixed name. A non-empty body is stored as a string, and
// an empty one leaves body_ null, which Body reads as "".
Result<Request> Request::New(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method_ = std::string(method);
  r.host_ = "example.com";
  TM_TRY(r.SetTarget(target));
  r.remoteAddr_ = "192.0.2.1:1234";
  if (!body.empty()) r.SetBody(std::move(body));
  return r;
}

Result<void> Request::SetTarget(std::string_view target) {
  // The check runs on the raw target, so a space must arrive percent-encoded.
  if (target.empty() || hasControlOrSpace(target)) return Error::New("http: invalid request target");
  std::string_view rest = target;
  std::string host;
  bool absolute = false;
  // The asterisk form skips decoding and leaves the host unchanged.
  if (target == "*") {
    target_ = path_ = rawPath_ = "*";
    rawQuery_.clear();
    return Ok();
  }
  // Any target not starting with "/" must be absolute form, with an http or https scheme in any
  // case.
  if (target.front() != '/') {
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos) return Error::New("http: invalid request target");
    const std::string_view scheme = target.substr(0, colon);
    if (!iequalsAscii(scheme, "http") && !iequalsAscii(scheme, "https")) {
      return Error::New("http: invalid request target");
    }
    rest = target.substr(colon + 3);
    const std::size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    // Credentials in the authority have no meaning to this server and only confuse
    // whoever reads the host later.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
      return Error::New("http: invalid request target");
    }
    host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    absolute = true;
  }
  const std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (rawPath.empty()) rawPath = "/";
  // Decoding comes before any member changes, so a bad escape leaves the previous target, path and
  // query in place.
  auto path = PathUnescape(rawPath);
  if (!path) return path.error();
  target_ = std::string(target);
  rawPath_ = std::string(rawPath);
  path_ = std::move(*path);
  rawQuery_ = q == std::string_view::npos ? std::string{} : std::string(rest.substr(q + 1));
  if (absolute) host_ = std::move(host);
  return Ok();
}

Values Request::Query() const {
  Values v;
  (void)ParseQuery(rawQuery_, v);
  return v;
}

std::string Request::Proto() const { return "HTTP/" + std::to_string(protoMajor_) + "." + std::to_string(protoMinor_); }

Request Request::WithContext(base::Context ctx) const {
  // The copy shares body_ and stream_, so both requests read the same bytes, and a stream's
  // position too.
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

void Request::SetBody(std::string body) {
  body_ = std::make_shared<const std::string>(std::move(body));
  // A string body and a stream never coexist, which is what BodyStreamed and BodyLength rely on.
  stream_.reset();
  streamLength_.reset();
}

void Request::SetBodyStream(std::shared_ptr<io::Reader> stream, std::optional<std::uint64_t> declaredLength) {
  body_.reset();
  stream_ = std::move(stream);
  streamLength_ = declaredLength;
}

std::optional<std::uint64_t> Request::BodyLength() const {
  // For a stream, this is the declared length and may be empty; otherwise it is the stored size,
  // which is 0 when there is none.
  if (stream_) return streamLength_;
  return Body().size();
}

namespace {

// Counts what passes through and fails past the limit, so a handler's cap holds however
// the body arrives.
class LimitedReader final : public io::Reader {
 public:
  // over comes from OpenBody when the known length already exceeds the limit, so the first Read
  // fails without touching the stream.
  LimitedReader(std::shared_ptr<io::Reader> in, std::optional<std::size_t> limit, bool over)
      : in_(std::move(in)), limit_(limit), over_(over) {}
  Result<std::size_t> Read(std::span<char> out) override {
    if (over_) return Error(ErrBodyTooLarge);
    if (limit_) {
      // One byte past the limit is enough to know the body is too long.
      const std::uint64_t room = *limit_ - read_ + 1;
      if (out.size() > room) out = out.first(static_cast<std::size_t>(room));
    }
    auto n = in_->Read(out);
    if (!n) return n;
    read_ += *n;
    if (limit_ && read_ > *limit_) {
      // over_ sticks, so every later Read fails too.
      over_ = true;
      return Error(ErrBodyTooLarge);
    }
    return n;
  }

 private:
  std::shared_ptr<io::Reader> in_;
  std::optional<std::size_t> limit_;
  bool over_;
  std::uint64_t read_ = 0;
};

// Keeps the bytes alive for as long as the reader.
class SharedStringReader final : public io::Reader {
 public:
  // data_ is declared before in_, so it is set first and the StringReader views bytes this object
  // keeps alive.
  explicit SharedStringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)), in_(*data_) {}
  Result<std::size_t> Read(std::span<char> out) override { return in_.Read(out); }

 private:
  std::shared_ptr<const std::string> data_;
  io::StringReader in_;
};

}  // namespace

// Each call counts from zero. For a streamed body, all readers draw from one shared stream, so
// each counts only the bytes it passed itself.
std::unique_ptr<io::Reader> Request::OpenBody() const {
  const std::optional<std::uint64_t> length = BodyLength();
  const bool over = bodyLimit_ && length && *length > *bodyLimit_;
  std::shared_ptr<io::Reader> in = stream_;
  // With no body, an empty string gives an immediate end of input.
  if (!in) in = std::make_shared<SharedStringReader>(body_ ? body_ : std::make_shared<const std::string>());
  return std::make_unique<LimitedReader>(std::move(in), bodyLimit_, over);
}

Result<std::string_view> Request::ReadBody() const {
  if (stream_) {
    // Reading through OpenBody applies the limit while the bytes arrive. On error the stream
    // stays, partly consumed.
    auto reader = OpenBody();
    std::string all;
    char chunk[16 * 1024];
    for (;;) {
      auto n = reader->Read(chunk);
      if (!n) return n.error();
      if (*n == 0) break;
      all.append(chunk, *n);
    }
    // From here on the body counts as stored, not streamed, and BodyLength returns its size.
    body_ = std::make_shared<const std::string>(std::move(all));
    stream_.reset();
    streamLength_.reset();
  }
  // This catches a stored body set longer than the limit, for example 11 bytes with limit 10.
  if (bodyLimit_ && Body().size() > *bodyLimit_) return ErrBodyTooLarge;
  return Body();
}

Result<http::Cookie> Request::Cookie(std::string_view name) const {
  // An empty name never matches.
  if (name.empty()) return ErrNoCookie;
  auto found = ReadCookies(header_, name);
  if (found.empty()) return ErrNoCookie;
  return std::move(found.front());
}

std::vector<http::Cookie> Request::Cookies() const { return ReadCookies(header_); }

Result<void> Request::ParseForm() {
  if (formParsed_) return Ok();
  // The flag is set before parsing, so a failed parse is not retried and a second call returns Ok.
  formParsed_ = true;
  std::optional<Error> first;
  if ((method_ == "POST" || method_ == "PUT" || method_ == "PATCH") &&
      mediaType(header_.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    auto body = ReadBody();
    if (!body) {
      first = body.error();
    } else if (auto parsed = ParseQuery(*body, postForm_); !parsed) {
      first = parsed.error();
    }
  }
  // The body's values are copied first, so they come before the query's in form_.
  form_ = postForm_;
  // The query is parsed even after a body error, and only the first error is kept.
  if (auto parsed = ParseQuery(rawQuery_, form_); !parsed && !first) first = parsed.error();
  if (first) return *first;
  return Ok();
}

std::string Request::FormValue(std::string_view key) {
  (void)ParseForm();
  return form_.Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  (void)ParseForm();
  return postForm_.Get(key);
}

}  // namespace tavermoss::base::http
