// multipart/form-data bodies (HTML file uploads), read as a stream: part data is kept in
// memory up to a budget shared by all parts, and the rest of a file part goes to a
// temporary file that has no name in any directory (where the file system allows; else
// it is named, created exclusively with mode 0600 and unlinked at once). The files close,
// and so vanish, when the form and every reader opened from it are gone, however parsing
// or the request ended.
#pragma once

#include "base/error/error.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/io/io.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::http {

// The body does not follow the multipart syntax, or ends before its close delimiter.
inline constexpr ErrorCode ErrMultipartMalformed{"http: malformed multipart body"};
// More parts, header bytes or in-memory values than the limits allow.
inline constexpr ErrorCode ErrMultipartTooLarge{"http: multipart form exceeds its limits"};

// Zero values mean the default.
struct MultipartLimits {
  // Part data held in memory, values and small files together; beyond it file data goes
  // to temporary files and a value is an error. 0 = 10 MiB.
  std::size_t MaxMemory = 0;
  // Parts in one body. 0 = 64.
  std::size_t MaxParts = 0;
  // One part's header block. 0 = 8 KiB.
  std::size_t MaxPartHeaderBytes = 0;
  // Where temporary files go. "" = $TMPDIR, or /tmp.
  std::string TempDir{};
};

// One uploaded file: a part whose Content-Disposition names a non-empty filename.
class FilePart {
 public:
  const std::string& FieldName() const { return field_; }
  // As the client sent it (a client-side path or any bytes; never use it as a path).
  const std::string& Filename() const { return filename_; }
  const http::Header& Header() const { return header_; }
  std::uint64_t Size() const { return size_; }
  // Whether the bytes stayed within the memory budget (else they are in a temporary file).
  bool InMemory() const;
  // A reader over the bytes from the first one; each call gives a reader of its own.
  Result<std::unique_ptr<io::Reader>> Open() const;

 private:
  friend class MultipartParser;
  struct Storage;
  std::string field_;
  std::string filename_;
  http::Header header_;
  std::uint64_t size_ = 0;
  std::shared_ptr<Storage> storage_;
};

struct MultipartForm {
  // The parts without a filename (or with an empty one), by field name in body order.
  Values Value;
  // The file parts by field name, in body order.
  std::map<std::string, std::vector<FilePart>, std::less<>> File;
};

// The boundary of a "multipart/form-data" Content-Type: 1 to 70 characters of those RFC
// 2046 allows, not ending in a space. ErrMultipartMalformed for another media type or a
// missing or invalid boundary.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Reads a whole multipart/form-data body from in, in chunks. Errors: ErrMultipartMalformed,
// ErrMultipartTooLarge, the reader's own error, and a temporary file's failure.
Result<MultipartForm> ReadMultipartForm(io::Reader& in, std::string_view boundary, MultipartLimits limits = {});

// Reads r's body (streamed or not) as multipart/form-data by its Content-Type. A body
// over r's body limit is ErrBodyTooLarge, before any part is read when its length is known.
Result<MultipartForm> ParseMultipartForm(const Request& r, MultipartLimits limits = {});

namespace detail {
// A read-write temporary file in dir with mode 0600: unnamed (O_TMPFILE, never linkable)
// when unnamed is set and the file system has it, else under a fresh random name, created
// exclusively and unlinked before it is returned.
Result<io::File> OpenTemporary(const std::string& dir, bool unnamed);
}  // namespace detail

}  // namespace tavermoss::base::http
