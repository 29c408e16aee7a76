#include "base/http/wire.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

namespace tavermoss::base::http::wire {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters a Host value may hold: those of a registered name, an IP literal in
// brackets, a port, and percent-escapes (IPv6 zones).
bool validHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// True when the comma-separated list holds the token (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (iequals(trimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  s = trimSpace(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A header value as it may go on the wire: control bytes (a CR or LF would start a new
// header line) become spaces, surrounding blanks are trimmed; appended straight to the
// head, without a copy of the value.
void appendSanitizedValue(std::string& head, std::string_view v) {
  const std::size_t start = head.size();
  head.append(v);
  for (std::size_t i = start; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) head[i] = ' ';
  }
  const std::string_view added = std::string_view(head).substr(start);
  const std::string_view kept = trimSpace(added);
  if (kept.size() == added.size()) return;
  const auto lead = static_cast<std::size_t>(kept.data() - added.data());
  const std::size_t size = kept.size();
  head.erase(start, lead);
  head.resize(start + size);
}

const std::string& currentDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    cachedSecond = second;
    cached = FormatHTTPTime(std::chrono::system_clock::from_time_t(second));
  }
  return cached;
}

std::string statusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  std::string_view text = StatusText(status);
  if (text.empty()) {
    line += "status code " + std::to_string(status);
  } else {
    line += text;
  }
  line += "\r\n";
  return line;
}

// The parser reports a request line whose end it cannot read the same way as a version it
// does not speak. Only a line that ends well, in "HTTP/" digit "." digit and CRLF, names a
// version (an unsupported one is 505); a line ending in a bare LF or CR, or in anything
// else, is malformed (400).
bool namesAVersion(std::string_view buffered) {
  const std::size_t eol = buffered.find_first_of("\r\n");
  if (eol == std::string_view::npos || buffered.substr(eol, 2) != "\r\n") return false;
  const std::string_view line = buffered.substr(0, eol);
  constexpr std::string_view kName = " HTTP/";
  if (line.size() < kName.size() + 3) return false;
  const std::string_view version = line.substr(line.size() - kName.size() - 3);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with(kName) && digit(version[6]) && version[7] == '.' && digit(version[8]);
}

}  // namespace

// Beast's parser with our own storage: fields go straight into a Header (no per-field
// size cap besides the head limit, no second copy) and the body into a string.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 0;
  Header fields;
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code& ec) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = static_cast<unsigned>(v);
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    // Trailer fields of a chunked body come after the head: they are not request headers.
    if (!headerDone_) fields.Add({name.data(), name.size()}, {value.data(), value.size()});
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override {
    headerDone_ = true;
    ec = {};
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, beast::error_code& ec) override {
    if (length) declared_ = static_cast<std::size_t>(*length);
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    append(data);
    ec = {};
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    append(data);
    ec = {};
    return data.size();
  }
  // Nothing is set aside for a body before its first byte arrives, so a head that declares
  // one and sends none holds no memory. Then a declared length is taken at once: one block,
  // whose pages the kernel provides only as the bytes arrive and which goes back whole, where
  // growing by steps would copy the body and leave the heaps strewn with freed blocks. A
  // chunked body grows as it comes.
  void append(beast::string_view data) {
    const std::size_t need = body.size() + data.size();
    if (need > body.capacity()) {
      body.reserve(declared_ >= need ? declared_ : std::max(need, body.capacity() * 2));
    }
    body.append(data.data(), data.size());
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  bool headerDone_ = false;
  std::size_t declared_ = 0;
};

struct RequestReader::Impl {
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  Request head;

  void fresh(std::size_t maxHeaderBytes) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
    // The body limit is chosen per request once the head is known.
    parser->body_limit(boost::none);
    parser->eager(false);
    head = Request();
  }

  // One step of the parser over the buffered bytes; a library exception (memory) becomes
  // an error code so it fails this request instead of the connection's thread.
  std::size_t put(beast::error_code& ec) {
    try {
      return parser->put(buffer.data(), ec);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
      return 0;
    }
  }
};

RequestReader::RequestReader(std::size_t maxHeaderBytes)
    : impl_(std::make_unique<Impl>()), maxHeaderBytes_(maxHeaderBytes) {
  impl_->fresh(maxHeaderBytes_);
}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::PrepareInput(std::size_t n) {
  auto mb = impl_->buffer.prepare(n);
  return {static_cast<char*>(mb.data()), mb.size()};
}

void RequestReader::CommitInput(std::size_t n) { impl_->buffer.commit(n); }

std::size_t RequestReader::Buffered() const { return impl_->buffer.size(); }

RequestReader::Status RequestReader::fail(int status) {
  failure_ = status;
  return Status::Fail;
}

RequestReader::Status RequestReader::ParseHead() {
  auto& p = *impl_->parser;
  while (!p.is_header_done()) {
    if (impl_->buffer.size() == 0) return Status::NeedMore;
    beast::error_code ec;
    const std::size_t used = impl_->put(ec);
    impl_->buffer.consume(used);
    headBytes_ += used;
    if (ec == bhttp::error::need_more) {
      // The parser bounds the request line and the field block each on its own; the
      // limit holds for both together. Every byte buffered now belongs to the head.
      if (headBytes_ + impl_->buffer.size() > maxHeaderBytes_) return fail(431);
      if (used == 0) return Status::NeedMore;
      continue;
    }
    if (ec == bhttp::error::header_limit) return fail(431);
    if (ec == bhttp::error::bad_version) {
      const auto bytes = impl_->buffer.data();
      return fail(namesAVersion({static_cast<const char*>(bytes.data()), bytes.size()}) ? 505 : 400);
    }
    if (ec) return fail(400);
  }
  if (headBytes_ > maxHeaderBytes_) return fail(431);
  return validateHead();
}

RequestReader::Status RequestReader::validateHead() {
  auto& p = *impl_->parser;
  const unsigned version = p.version;
  if (version / 10 != 1) return fail(505);
  Request& r = impl_->head;
  int hosts = 0;
  std::string host;
  std::vector<std::string> transferEncodings;
  std::optional<std::string> expect;
  for (const Header::Field& f : p.fields) {
    // Names are canonical already.
    if (f.name == "Host") {
      ++hosts;
      host = f.value;
    } else if (f.name == "Transfer-Encoding") {
      transferEncodings.push_back(f.value);
    } else if (f.name == "Expect" && !expect) {
      expect = f.value;
    }
  }
  // The host has its own field in Request.
  p.fields.Del("Host");
  if (hosts > 1 || (hosts == 0 && version >= 11) || !validHost(host)) return fail(400);
  if (!transferEncodings.empty()) {
    // A body framed by something other than a final "chunked" cannot be delimited, and
    // an HTTP/1.0 peer may mean it differently: either would let bytes of the body be
    // read as the next request.
    if (version == 10 || !p.chunked()) return fail(400);
    std::size_t tokens = 0;
    for (std::string_view te : transferEncodings) {
      for (std::string_view rest = te; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        if (!trimSpace(rest.substr(0, comma)).empty()) ++tokens;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (tokens != 1) return fail(501);
  }
  r.SetMethod(std::move(p.method));
  r.SetHost(std::move(host));
  if (!r.SetTarget(p.target).has_value()) return fail(400);
  r.Header() = std::move(p.fields);
  r.SetProto(1, static_cast<int>(version % 10));
  if (expect) {
    const std::string_view e = trimSpace(*expect);
    if (iequals(e, "100-continue")) {
      expectsContinue_ = version >= 11 && HasBody();
    } else if (!e.empty()) {
      return fail(417);
    }
  }
  return Status::Done;
}

Request& RequestReader::Head() { return impl_->head; }

bool RequestReader::HasBody() const {
  const auto& p = *impl_->parser;
  if (p.chunked()) return true;
  auto length = p.content_length();
  return length && *length > 0;
}

std::optional<std::uint64_t> RequestReader::ContentLength() const {
  auto length = impl_->parser->content_length();
  if (!length) return std::nullopt;
  return static_cast<std::uint64_t>(*length);
}

bool RequestReader::ExpectsContinue() const { return expectsContinue_; }

bool RequestReader::KeepAlive() const { return impl_->parser->keep_alive(); }

RequestReader::Status RequestReader::BeginBody(std::size_t limit) {
  auto& p = *impl_->parser;
  if (auto length = p.content_length(); length && *length > limit) return fail(413);
  p.body_limit(static_cast<std::uint64_t>(limit));
  p.eager(true);
  return Status::Done;
}

RequestReader::Status RequestReader::ParseBody() {
  auto& p = *impl_->parser;
  while (!p.is_done()) {
    if (impl_->buffer.size() == 0) return Status::NeedMore;
    beast::error_code ec;
    const std::size_t used = impl_->put(ec);
    impl_->buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      if (used == 0) return Status::NeedMore;
      continue;
    }
    if (ec == bhttp::error::body_limit) return fail(413);
    if (ec) return fail(400);
  }
  return Status::Done;
}

std::string RequestReader::TakeBody() { return std::move(impl_->parser->body); }

std::size_t RequestReader::BodyBytes() const { return impl_->parser->body.size(); }

std::string RequestReader::TakeBodyChunk() {
  std::string chunk;
  chunk.swap(impl_->parser->body);
  return chunk;
}

void RequestReader::Next() {
  failure_ = 0;
  headBytes_ = 0;
  expectsContinue_ = false;
  impl_->fresh(maxHeaderBytes_);
}

void BufferedResponse::WriteHeader(int status) {
  if (wroteHeader_ || status < 200 || status > 999) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = std::move(header_);
  header_.Clear();
  if (sent_.Has("Content-Length")) {
    declared_ = parseLength(sent_.Get("Content-Length"));
    // A length that is not a number would corrupt the framing: frame by the body instead.
    if (!declared_ || sent_.Values("Content-Length").size() != 1) {
      declared_.reset();
      sent_.Del("Content-Length");
    }
  }
}

Result<void> BufferedResponse::admit(std::uint64_t size) {
  if (!wroteHeader_) WriteHeader(200);
  if (clientGone_.load(std::memory_order_relaxed)) return ErrConnectionClosed;
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
  if (declared_ && written_ + size > *declared_) return ErrContentLength;
  written_ += size;
  return Ok();
}

Result<void> BufferedResponse::Write(std::string_view data) {
  TM_TRY(admit(data.size()));
  if (head_) return Ok();
  joinShared();
  body_.append(data);
  return Ok();
}

Result<void> BufferedResponse::WriteShared(std::span<const SharedBytes> pieces) {
  std::uint64_t size = 0;
  for (const SharedBytes& piece : pieces) size += piece.bytes.size();
  TM_TRY(admit(size));
  if (head_) return Ok();
  if (!body_.empty() || sharedCount_ + pieces.size() > kMaxShared) {
    joinShared();
    for (const SharedBytes& piece : pieces) body_.append(piece.bytes);
    return Ok();
  }
  for (const SharedBytes& piece : pieces) {
    if (piece.bytes.empty()) continue;
    // A piece whose owner is not given must be copied: nothing keeps its bytes alive.
    if (!piece.owner) {
      joinShared();
      body_.append(piece.bytes);
      continue;
    }
    if (!body_.empty()) {
      body_.append(piece.bytes);
      continue;
    }
    owners_[sharedCount_] = piece.owner;
    shared_[sharedCount_] = piece.bytes;
    ++sharedCount_;
  }
  return Ok();
}

void BufferedResponse::joinShared() {
  if (sharedCount_ == 0) return;
  std::size_t size = 0;
  for (std::size_t i = 0; i < sharedCount_; ++i) size += shared_[i].size();
  std::string joined;
  joined.reserve(size + body_.size());
  for (std::size_t i = 0; i < sharedCount_; ++i) joined.append(shared_[i]);
  joined.append(body_);
  body_ = std::move(joined);
  for (std::size_t i = 0; i < sharedCount_; ++i) {
    owners_[i].reset();
    shared_[i] = {};
  }
  sharedCount_ = 0;
}

std::span<const std::string_view> BufferedResponse::Pieces() const {
  if (sharedCount_ > 0) return {shared_.data(), sharedCount_};
  copied_ = body_;
  return {&copied_, body_.empty() ? 0U : 1U};
}

std::string BufferedResponse::Body() const {
  std::string out;
  for (std::string_view piece : Pieces()) out.append(piece);
  return out;
}

Result<void> BufferedResponse::WriteFile(io::File file, std::uint64_t size) {
  if (!wroteHeader_) {
    header_.Set("Content-Length", std::to_string(size));
    WriteHeader(200);
  }
  if (clientGone_.load(std::memory_order_relaxed)) return ErrConnectionClosed;
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
  if (written_ > 0 || file_) return Error::New("http: a file body cannot follow other body bytes");
  if (declared_ && *declared_ != size) return ErrContentLength;
  declared_ = size;
  written_ = size;
  if (!head_) {
    file_.emplace(std::move(file));
    fileSize_ = size;
  }
  return Ok();
}

void BufferedResponse::Finish() {
  if (!wroteHeader_) WriteHeader(200);
}

void BufferedResponse::Release() {
  header_ = http::Header();
  sent_ = http::Header();
  body_ = std::string();
  owners_ = {};
  shared_ = {};
  sharedCount_ = 0;
  copied_ = {};
  file_.reset();
}

Framing Frame(const BufferedResponse& r, int requestMinorVersion, bool keepAlive) {
  Framing f;
  f.close = !keepAlive;
  const int status = r.Status();
  f.head.reserve(256);
  f.head += statusLine(status);
  bool hasDate = false;
  for (const Header::Field& field : r.SentHeader()) {
    if (!ValidHeaderFieldName(field.name)) continue;
    if (field.name == "Content-Length" || field.name == "Transfer-Encoding") continue;
    if (field.name == "Connection") {
      if (hasToken(field.value, "close")) f.close = true;
      continue;
    }
    if (field.name == "Date") hasDate = true;
    f.head += field.name;
    f.head += ": ";
    appendSanitizedValue(f.head, field.value);
    f.head += "\r\n";
  }
  if (!hasDate) {
    f.head += "Date: ";
    f.head += currentDate();
    f.head += "\r\n";
  }
  if (BodyAllowedForStatus(status)) {
    std::optional<std::uint64_t> length;
    if (r.HeadRequest()) {
      length = r.DeclaredLength();
      if (!length && r.Written() > 0) length = r.Written();
    } else {
      std::uint64_t have = r.FileSize();
      for (std::string_view piece : r.Pieces()) have += piece.size();
      length = r.DeclaredLength().value_or(have);
      // Fewer bytes than declared: the client waits for the rest, so the connection must
      // end after what there is.
      if (have < *length) f.close = true;
      f.sendBody = have > 0;
    }
    if (length) {
      f.head += "Content-Length: ";
      f.head += std::to_string(*length);
      f.head += "\r\n";
    }
  }
  if (f.close) {
    f.head += "Connection: close\r\n";
  } else if (requestMinorVersion == 0) {
    f.head += "Connection: keep-alive\r\n";
  }
  f.head += "\r\n";
  return f;
}

std::string FailureResponse(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = statusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace tavermoss::base::http::wire
