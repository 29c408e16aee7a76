/*
 * Turns one upload into a Prepared object. Prepare fills in default limits and checks them and the
 * client's name before reading anything. It then reads at most one byte more than MaxBytes. A body
 * that passes validPDF is kept unchanged; any other body goes to sanitizeImage. Last, the stored
 * bytes are hashed to give the key. validPDF checks only structure: the version header, the
 * trailing end marker, and a startxref offset that lands on a cross-reference table or stream.
 */
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/text/text.h"
#include "web/media/internal.h"
#include "web/media/media.h"

#include <charconv>
#include <cstdint>

namespace tavermoss::media {
namespace {

// Counted in bytes, not characters, so a name of 120 two-byte UTF-8 characters fits and one of 121
// does not.
constexpr std::size_t kMaxNameBytes = 240;

// Only zero fields take the default; a negative field such as MaxWidth -1 stays as it is, and
// validate then rejects it.
Limits withDefaults(Limits l) {
  if (l.MaxBytes == 0) l.MaxBytes = kDefaultLimits.MaxBytes;
  if (l.MaxWidth == 0) l.MaxWidth = kDefaultLimits.MaxWidth;
  if (l.MaxHeight == 0) l.MaxHeight = kDefaultLimits.MaxHeight;
  if (l.MaxPixels == 0) l.MaxPixels = kDefaultLimits.MaxPixels;
  return l;
}

// All bounds are inclusive. MaxPixels is not tied to MaxWidth × MaxHeight, so {1024, 2, 2, 4}
// passes.
bool validate(const Limits& l) {
  return l.MaxBytes >= 1024 && l.MaxBytes <= 100 * 1024 * 1024 && l.MaxWidth >= 1 && l.MaxWidth <= 32768 &&
         l.MaxHeight >= 1 && l.MaxHeight <= 32768 && l.MaxPixels >= 1 && l.MaxPixels <= 250'000'000;
}

// The blanks a PDF allows between tokens, and at its very end also NUL.
bool pdfSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// NUL counts as blank only when trimming after the end marker; between tokens pdfSpace applies.
bool pdfTrailer(char c) { return c == '\0' || pdfSpace(c); }

// Content sniffing calls a body a PDF exactly when it starts with these bytes.
constexpr std::string_view kPDFSignature = "%PDF-";

// A hashing failure comes back as "media: digest: <cause>".
base::Result<std::string> sha256(std::string_view body) {
  auto digest = base::crypto::Sha256(body);
  if (!digest) return base::Wrap(digest.error(), "media: digest");
  return *digest;
}

}  // namespace

// The tests expect this hexadecimal form of the 32-byte digest to pass ValidKey.
std::string Prepared::Key() const { return base::encoding::EncodeHex(Digest); }

bool ValidKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Trailing slashes go first, so "dir/report.pdf/" yields "report.pdf", and "dir/" yields "dir".
// Only '/' separates; backslashes stay. Trimming comes after the split, so " ." becomes "." and is
// refused. An all-slash name like "///" empties out, is mapped to ".", and fails with it.
base::Result<std::string> boundedName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) name = ".";
  name = base::text::TrimSpace(name);
  // The explicit length 3 keeps NUL in the set; a plain literal would end at it.
  if (name.empty() || name == "." || name.size() > kMaxNameBytes || !base::text::ValidUTF8(name) ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::Error(ErrInvalid);
  }
  return std::string(name);
}

bool validPDF(std::string_view body) {
  if (body.size() < 32 || !body.starts_with(kPDFSignature)) return false;

  // The header line: the first line break at index 8 to 32, and before it exactly one of
  // the versions we know.
  const std::size_t h = body.find_first_of("\r\n");
  // h is the first CR or LF. "%PDF-1.4" plus 24 trailing blanks breaks at 32 and passes; 25 blanks
  // give 33 and fail.
  if (h == std::string_view::npos || h < 8 || h > 32) return false;
  const std::string_view header = base::text::TrimSpace(body.substr(0, h));
  static constexpr std::string_view kVersions[] = {"%PDF-1.0", "%PDF-1.1", "%PDF-1.2", "%PDF-1.3", "%PDF-1.4",
                                                   "%PDF-1.5", "%PDF-1.6", "%PDF-1.7", "%PDF-2.0"};
  bool known = false;
  for (std::string_view v : kVersions) known = known || header == v;
  if (!known) return false;

  // The end marker, after which only blanks and NULs may follow.
  std::size_t end = body.size();
  while (end > 0 && pdfTrailer(body[end - 1])) --end;
  constexpr std::string_view kEOF = "%%EOF";
  if (end < kEOF.size() || body.substr(end - kEOF.size(), kEOF.size()) != kEOF) return false;
  const std::size_t e = end - kEOF.size();

  // "startxref", blanks, the offset's 1 to 20 digits, blanks up to the end marker.
  constexpr std::string_view kStartXref = "startxref";
  // Searching only before the marker picks the last "startxref" in the file.
  const std::size_t s = body.substr(0, e).rfind(kStartXref);
  if (s == std::string_view::npos || s < h) return false;
  std::size_t i = s + kStartXref.size();
  while (i < e && pdfSpace(body[i])) ++i;
  const std::size_t digits = i;
  while (i < e && body[i] >= '0' && body[i] <= '9') ++i;
  const std::size_t count = i - digits;
  // Twenty digits can still exceed the int64 range; from_chars reports that case below.
  if (count < 1 || count > 20) return false;
  for (std::size_t j = i; j < e; ++j) {
    if (!pdfSpace(body[j])) return false;
  }
  std::int64_t x = 0;
  const auto parsed = std::from_chars(body.data() + digits, body.data() + i, x);
  if (parsed.ec != std::errc{} || parsed.ptr != body.data() + i) return false;  // beyond 64 bits
  // The offset must fall after the header's break and before "startxref": with "%PDF-1.4\n", h is
  // 8, so 9 is the smallest accepted offset.
  if (x < static_cast<std::int64_t>(h) + 1 || x >= static_cast<std::int64_t>(s)) return false;

  // What the offset points at: a cross-reference table with its trailer, or a
  // cross-reference stream object.
  const std::string_view section = body.substr(static_cast<std::size_t>(x), s - static_cast<std::size_t>(x));
  if (section.size() >= 4 && section.starts_with("xref")) {
    return section.find("trailer") != std::string_view::npos;
  }
  const std::size_t lf = section.find('\n');
  // A stream object's first line must be 5 to 80 bytes long and hold " obj".
  if (lf == std::string_view::npos || lf < 5 || lf > 80) return false;
  if (section.substr(0, lf).find(" obj") == std::string_view::npos) return false;
  return section.find("/Type /XRef") != std::string_view::npos || section.find("/Type/XRef") != std::string_view::npos;
}

base::Result<Prepared> Prepare(const base::Context& ctx, base::io::Reader* reader, std::string_view name,
                               Limits limits) {
  if (reader == nullptr) return base::Error(ErrInvalid);
  limits = withDefaults(limits);
  if (!validate(limits)) return base::NewError("media: invalid limits");
  auto cleanName = boundedName(name);
  if (!cleanName) return cleanName.error();

  // Asking for MaxBytes + 1 tells an upload of exactly MaxBytes from a larger one: by default up
  // to 10,485,761 bytes are read, and 10,485,761 is refused.
  auto body = base::io::ReadAtMost(*reader, static_cast<std::size_t>(limits.MaxBytes) + 1);
  if (!body) return base::Wrap(body.error(), "media: read upload");
  if (body->size() > static_cast<std::size_t>(limits.MaxBytes)) return base::Error(ErrTooLarge);
  if (body->empty()) return base::Error(ErrInvalid);

  Prepared p;
  p.OriginalName = std::move(*cleanName);
  // A body that begins like a PDF but fails validPDF is not refused here; it falls through to
  // sanitizeImage. Only images take a decoding slot.
  if (body->starts_with(kPDFSignature) && validPDF(*body)) {
    p.Body = std::move(*body);
    p.MediaType = "application/pdf";
    p.Kind = "attachment";
  } else {
    auto image = sanitizeImage(ctx, *body, limits);
    if (!image) return image.error();
    p.Body = std::move(image->Body);
    p.MediaType = std::move(image->MediaType);
    p.Kind = "image";
    p.Width = image->Width;
    p.Height = image->Height;
  }
  // The digest covers the stored bytes, so uploads that decode to the same re-encoded image share
  // one key.
  p.Digest = TM_TRY(sha256(p.Body));
  return p;
}

}  // namespace tavermoss::media
