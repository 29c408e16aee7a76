/*
 * Parses multipart/form-data bodies. MultipartBoundary takes the boundary from Content-Type, and
 * ReadMultipartForm fills zero limits with defaults before running MultipartParser. The parser
 * reads the input in 64 KiB chunks into a sliding buffer, scans for "\r\n--" plus the boundary,
 * and parses each part's header block. A part with no or an empty filename becomes a form value;
 * any other part becomes a FilePart. Values and in-memory file bytes draw on one memory budget:
 * values that exceed it fail, while file parts spill to a temporary file. FilePart::Open gives a
 * reader that shares the part's storage.
 */
#include "base/http/multipart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss::base::http {

namespace {

// 10 MiB. A zero limit passed by the caller means these defaults are used.
constexpr std::size_t kDefaultMaxMemory = 10 << 20;
constexpr std::size_t kDefaultMaxParts = 64;
constexpr std::size_t kDefaultMaxPartHeaderBytes = 8 << 10;
constexpr std::size_t kMaxBoundary = 70;
// Bytes asked of the input per read.
constexpr std::size_t kChunk = 64 << 10;

// Keeps the error code so callers can match it, and appends the reason to the code's text.
Error malformed(std::string_view why) {
  return Error::WithCode(ErrMultipartMalformed, std::string(ErrMultipartMalformed.Text()) + ": " + std::string(why));
}
Error tooLarge(std::string_view why) {
  return Error::WithCode(ErrMultipartTooLarge, std::string(ErrMultipartTooLarge.Text()) + ": " + std::string(why));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Used only to decide which bytes a backslash escapes inside a quoted string.
bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A header value of the form `value *( ";" name "=" ( token / quoted-string ) )`, as
// Content-Type and Content-Disposition are written. Parameter names are lower-cased.
struct Parameterized {
  std::string value;
  std::map<std::string, std::string, std::less<>> params;
};

// Example: `form-data; name="f"; filename="a.txt"` gives value "form-data" and params {name: f,
// filename: a.txt}. The result is nullopt for an empty value, a parameter without '=', a non-token
// name, an unclosed quote, a non-token bare value, junk before the next ';', or a repeated name.
std::optional<Parameterized> parseParameterized(std::string_view text) {
  Parameterized out;
  const std::size_t semi = text.find(';');
  // With no ';', semi is npos and substr takes the whole text.
  out.value = lowerCase(trimSpace(text.substr(0, semi)));
  if (out.value.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) return out;
    if (rest.front() == ';') {  // an empty parameter, as a trailing ";" leaves
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lowerCase(trimSpace(rest.substr(0, eq)));
    if (!isToken(name)) return std::nullopt;
    rest = trimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Senders escape only the quote and the backslash; a backslash before anything
        // else is itself (as in a Windows path some browsers send).
        if (c == '\\' && i + 1 < rest.size() && isTSpecial(rest[i + 1])) {
          value += rest[++i];
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && rest[i] != ';' && !isSpace(rest[i])) ++i;
      value = std::string(rest.substr(0, i));
      if (!isToken(value)) return std::nullopt;
      rest.remove_prefix(i);
    }
    rest = trimSpace(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    // Extended parameters (name*=) are not sent by browsers for forms; they are ignored.
    if (name.ends_with('*')) continue;
    // A repeated parameter name rejects the whole header.
    if (!out.params.emplace(name, std::move(value)).second) return std::nullopt;
  }
}

bool validBoundary(std::string_view b) {
  // A trailing space is refused even though space is allowed inside the boundary.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char c : b) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string defaultTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace

// ---- temporary files ----

Result<io::File> detail::OpenTemporary(const std::string& dir, bool unnamed) {
  if (unnamed) {
    // O_EXCL: the file can never be linked into a directory afterwards.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return io::File(fd);
    // File systems without unnamed files answer one of these; anything else is a real
    // failure of the directory.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io::SystemError("open", dir, errno);
  }
  // Up to 8 random names are tried; each uses 12 random bytes written as 24 hex digits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return io::SystemError("getrandom", "", errno);
    }
    std::string path = dir + "/.multipart-";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : random) {
      path += kHex[b >> 4];
      path += kHex[b & 15];
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name clash is retried; any other failure is returned at once.
      if (errno == EEXIST) continue;
      return io::SystemError("open", path, errno);
    }
    io::File file(fd);
    // The name is removed right away, so the file lives only through its descriptor.
    if (::unlink(path.c_str()) != 0) return io::SystemError("unlink", path, errno);
    return file;
  }
  // Reached only when all 8 names already existed.
  return io::SystemError("open", dir + "/.multipart-*", EEXIST);
}

// ---- file parts ----

struct FilePart::Storage {
  // Holds the part's bytes until a spill, after which it is emptied and the file holds them all.
  std::string memory;
  std::shared_ptr<io::File> file;  // set once the part has spilled
};

bool FilePart::InMemory() const { return !storage_->file; }

namespace {

class MemoryPartReader final : public io::Reader {
 public:
  // keep_ owns the storage so that data_'s view of it cannot dangle.
  explicit MemoryPartReader(std::shared_ptr<const std::string> keep, std::string_view data)
      : keep_(std::move(keep)), data_(data) {}
  Result<std::size_t> Read(std::span<char> out) override { return data_.Read(out); }

 private:
  std::shared_ptr<const std::string> keep_;
  io::StringReader data_;
};

class FilePartReader final : public io::Reader {
 public:
  FilePartReader(std::shared_ptr<io::File> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  // Each reader keeps its own offset_ and uses ReadAt, so several readers of one spilled part do
  // not share a position.
  Result<std::size_t> Read(std::span<char> out) override {
    if (offset_ >= size_) return std::size_t{0};
    // Clamps to the bytes left in the part, so a read never goes past size_.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset_));
    auto n = file_->ReadAt(out.first(want), offset_);
    if (!n) return n.error();
    // A zero-byte read before size_ is reached means the file holds less than was written, so it
    // is reported as EIO rather than as the end.
    if (*n == 0) return io::SystemError("read", "multipart temporary file", EIO);  // shorter than written
    offset_ += *n;
    return *n;
  }

 private:
  std::shared_ptr<io::File> file_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> FilePart::Open() const {
  if (storage_->file) return std::unique_ptr<io::Reader>(new FilePartReader(storage_->file, size_));
  // The reader shares the storage, so it stays valid however long the caller keeps it.
  std::shared_ptr<const std::string> keep(storage_, &storage_->memory);
  return std::unique_ptr<io::Reader>(new MemoryPartReader(keep, storage_->memory));
}

// ---- the parser ----

class MultipartParser {
 public:
  MultipartParser(io::Reader& in, std::string_view boundary, MultipartLimits limits)
      : in_(in), delimiter_("\r\n--" + std::string(boundary)), limits_(std::move(limits)) {
    // The first delimiter may open the body, without the line break the others follow:
    // reading the body as if a line break came first treats both alike.
    buf_ = "\r\n";
  }

  Result<MultipartForm> Parse() {
    MultipartForm form;
    // The preamble before the first delimiter is discarded.
    TM_TRY(skipTo(nullptr));  // the preamble
    for (std::size_t parts = 0;; ++parts) {
      if (TM_TRY(afterDelimiter())) return form;
      // Checked only after afterDelimiter, so a closing delimiter after exactly MaxParts parts is
      // accepted. With MaxParts 2, a third delimiter that is not "--" fails.
      if (parts == limits_.MaxParts) return tooLarge("too many parts");
      TM_TRY(part(form));
    }
  }

 private:
  using Sink = std::function<Result<void>(std::string_view)>;

  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }

  // Makes at least n bytes available past pos_; false when the input ends first.
  Result<bool> fill(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      if (eof_) return false;
      // Consumed bytes are erased only once they reach half the buffer, which spreads out the cost
      // of moving the rest.
      if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      auto got = in_.Read(std::span<char>(chunk_.get(), kChunk));
      if (!got) return got.error();
      buf_.append(chunk_.get(), *got);
      // A zero-byte read marks the end; the next pass of the loop then returns false if still
      // short.
      if (*got == 0) eof_ = true;
    }
    return true;
  }

  // Hands everything before the next delimiter to sink (nothing with no sink) and moves
  // past the delimiter. Bytes that may be the start of a delimiter are held back.
  Result<void> skipTo(const Sink& sink) {
    for (;;) {
      const std::string_view data = buffered();
      const std::size_t at = data.find(delimiter_);
      if (at != std::string_view::npos) {
        if (sink && at > 0) TM_TRY(sink(data.substr(0, at)));
        pos_ += at + delimiter_.size();
        return Ok();
      }
      // The last delimiter-length-minus-one bytes could start a delimiter and are held back. With
      // "\r\n--B" (5 bytes) and 100 unmatched bytes, 96 go to the sink and 4 stay.
      const std::size_t safe = data.size() >= delimiter_.size() ? data.size() - (delimiter_.size() - 1) : 0;
      if (sink && safe > 0) TM_TRY(sink(data.substr(0, safe)));
      pos_ += safe;
      // Asks for at least one byte beyond those held back; if the input ends first, the body is
      // malformed.
      if (!TM_TRY(fill(delimiter_.size()))) return malformed("body ends inside a part");
    }
  }

  // After a delimiter: "--" closes the body (true); else optional blanks and a line break
  // open the next part's headers.
  Result<bool> afterDelimiter() {
    if (!TM_TRY(fill(2))) return malformed("body ends after a delimiter");
    // "--" is not consumed, and whatever follows (the epilogue) is never read.
    if (buffered().starts_with("--")) return true;
    for (std::size_t blanks = 0;; ++blanks) {
      if (!TM_TRY(fill(2))) return malformed("body ends after a delimiter");
      const std::string_view data = buffered();
      if (data.starts_with("\r\n")) {
        pos_ += 2;
        return false;
      }
      // The header byte limit also bounds the blanks, so a stream of spaces cannot run forever.
      if (!isSpace(data.front()) || blanks == limits_.MaxPartHeaderBytes) return malformed("bytes after a delimiter");
      ++pos_;
    }
  }

  Result<http::Header> headers() {
    http::Header h;
    // A part may have no header at all: its block is the empty line alone.
    if (!TM_TRY(fill(2))) return malformed("body ends in part headers");
    if (buffered().starts_with("\r\n")) {
      pos_ += 2;
      return h;
    }
    std::size_t end = std::string_view::npos;
    for (;;) {
      end = buffered().find("\r\n\r\n");
      if (end != std::string_view::npos) break;
      if (buffered().size() > limits_.MaxPartHeaderBytes) return tooLarge("part headers too long");
      // Asks for one byte more each pass, so the search always makes progress or ends.
      if (!TM_TRY(fill(buffered().size() + 1))) return malformed("body ends in part headers");
    }
    // The limit counts the block including its closing empty line.
    if (end + 4 > limits_.MaxPartHeaderBytes) return tooLarge("part headers too long");
    // Keeps the last line's "\r\n", so every line has one and find never returns npos.
    std::string_view block = buffered().substr(0, end + 2);
    while (!block.empty()) {
      const std::size_t eol = block.find("\r\n");
      const std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol + 2);
      const std::size_t colon = line.find(':');
      // A name with blanks before the colon is not a token and fails here.
      if (colon == std::string_view::npos || !ValidHeaderFieldName(line.substr(0, colon))) {
        return malformed("bad part header line");
      }
      const std::string_view value = trimSpace(line.substr(colon + 1));
      for (char c : value) {
        // A lone CR or LF, or a NUL, can still sit inside a line, since lines were split only on
        // "\r\n".
        if (c == '\r' || c == '\n' || c == '\0') return malformed("bad part header value");
      }
      // Add stores the name canonicalized, so the Content-Disposition lookup below matches any
      // case.
      h.Add(line.substr(0, colon), value);
    }
    pos_ += end + 4;
    return h;
  }

  Result<void> part(MultipartForm& form) {
    http::Header h = TM_TRY(headers());
    const auto disposition = parseParameterized(h.Get("Content-Disposition"));
    // A missing Content-Disposition reads as "", which fails to parse and lands here.
    if (!disposition || disposition->value != "form-data") return malformed("part is not form-data");
    const auto name = disposition->params.find("name");
    if (name == disposition->params.end()) return malformed("part without a name");
    const auto filename = disposition->params.find("filename");

    // An empty filename makes the part a plain value.
    if (filename == disposition->params.end() || filename->second.empty()) {
      std::string value;
      TM_TRY(skipTo([&](std::string_view data) -> Result<void> {
        // Values are charged before they are appended, against the same budget as unspilled file
        // bytes.
        TM_TRY(charge(data.size()));
        value.append(data);
        return Ok();
      }));
      form.Value.Add(name->second, value);
      return Ok();
    }

    FilePart file;
    file.field_ = name->second;
    file.filename_ = filename->second;
    file.header_ = std::move(h);
    file.storage_ = std::make_shared<FilePart::Storage>();
    FilePart::Storage& store = *file.storage_;
    TM_TRY(skipTo([&](std::string_view data) -> Result<void> {
      // size_ counts every byte, wherever it is stored.
      file.size_ += data.size();
      // Once spilled, a part stays on disk. A chunk that would exceed the budget spills the whole
      // part: with 9 MiB used of 10, a 2 MiB chunk sends the buffered bytes and then the chunk to
      // the file.
      if (!store.file && used_ + data.size() <= limits_.MaxMemory) {
        used_ += data.size();
        store.memory.append(data);
        return Ok();
      }
      if (!store.file) TM_TRY(spill(store));
      return store.file->WriteAll(data);
    }));
    // Files are grouped under their field name, in the order they appear.
    form.File[file.field_].push_back(std::move(file));
    return Ok();
  }

  Result<void> charge(std::size_t n) {
    if (used_ + n > limits_.MaxMemory) return tooLarge("values exceed the memory budget");
    used_ += n;
    return Ok();
  }

  // Moves a file part that outgrew the memory budget to a temporary file.
  Result<void> spill(FilePart::Storage& store) {
    auto file = detail::OpenTemporary(limits_.TempDir, true);
    if (!file) return Error::Wrap(file.error(), "http: multipart temporary file");
    store.file = std::make_shared<io::File>(std::move(*file));
    TM_TRY(store.file->WriteAll(store.memory));
    // Returns the spilled bytes to the budget for later parts.
    used_ -= store.memory.size();
    // Swapping with an empty string frees the capacity, which clear() alone would keep.
    std::string().swap(store.memory);
    return Ok();
  }

  io::Reader& in_;
  const std::string delimiter_;
  const MultipartLimits limits_;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kChunk);
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::size_t used_ = 0;
};

// Example: `multipart/form-data; boundary=xyz` gives "xyz". The type is matched
// case-insensitively, while the boundary keeps its case.
Result<std::string> MultipartBoundary(std::string_view contentType) {
  const auto parsed = parseParameterized(contentType);
  if (!parsed || parsed->value != "multipart/form-data") return malformed("not multipart/form-data");
  const auto b = parsed->params.find("boundary");
  if (b == parsed->params.end() || !validBoundary(b->second)) return malformed("missing or invalid boundary");
  return b->second;
}

Result<MultipartForm> ReadMultipartForm(io::Reader& in, std::string_view boundary, MultipartLimits limits) {
  // Checked here too, since a caller can pass a boundary that never went through
  // MultipartBoundary.
  if (!validBoundary(boundary)) return malformed("invalid boundary");
  // A zero in any limit, or an empty TempDir, means the default.
  if (limits.MaxMemory == 0) limits.MaxMemory = kDefaultMaxMemory;
  if (limits.MaxParts == 0) limits.MaxParts = kDefaultMaxParts;
  if (limits.MaxPartHeaderBytes == 0) limits.MaxPartHeaderBytes = kDefaultMaxPartHeaderBytes;
  if (limits.TempDir.empty()) limits.TempDir = defaultTempDir();
  return MultipartParser(in, boundary, std::move(limits)).Parse();
}

Result<MultipartForm> ParseMultipartForm(const Request& r, MultipartLimits limits) {
  const std::string boundary = TM_TRY(MultipartBoundary(r.Header().Get("Content-Type")));
  const std::unique_ptr<io::Reader> body = r.OpenBody();
  return ReadMultipartForm(*body, boundary, std::move(limits));
}

}  // namespace tavermoss::base::http
