/*
 * Trims, checks and serializes request log records. Bounded fits arbitrary text to a field: it
 * repairs UTF-8, drops NUL, CR and LF, and cuts at a byte limit without leaving a partial
 * character. Validate checks every field against its limit and allowed range, and EncodeLine
 * writes one JSON object in a fixed key order followed by a newline.
 */
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/timefmt/timefmt.h"
#include "web/requestlog/requestlog.h"

namespace tavermoss::requestlog {
namespace {

bool hasLineBreakOrNul(std::string_view s) { return !base::text::IsSingleLine(s); }

// An empty string decides on emptyAllowed alone: required fields (Method, Route) fail, optional
// ones pass. Other strings must fit the limit, be valid UTF-8 and be a single line.
bool boundedField(std::string_view s, std::size_t limit, bool emptyAllowed) {
  if (s.empty()) return emptyAllowed;
  return s.size() <= limit && base::text::ValidUTF8(s) && !hasLineBreakOrNul(s);
}

}  // namespace

std::string Bounded(std::string_view text, std::size_t limit) {
  // Repairing first means the byte filter works on valid UTF-8. Dropping NUL, CR and LF cannot
  // split a character, because those byte values never occur inside a multi-byte sequence.
  std::string valid = base::text::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c != '\0' && c != '\n' && c != '\r') out.push_back(c);
  }
  // A cut can end partway through a character. With limit 256, 255 ASCII bytes followed by a
  // three-byte character keep one lead byte, which the loop then removes.
  if (out.size() > limit) {
    out.resize(limit);
    while (!out.empty() && !base::text::ValidUTF8(out)) out.pop_back();
  }
  return out;
}

base::Result<void> Record::Validate() const {
  // The zero Time is refused as a timestamp, and all numeric fields must be non-negative and
  // within their maxima.
  const bool ok = Version == kRecordVersion && Timestamp != base::Time{} && boundedField(Method, kMaxMethod, false) &&
                  boundedField(Route, kMaxRoute, false) && Status >= 100 && Status <= 999 && Bytes >= 0 &&
                  Bytes <= kMaxBytes && DurationMicros >= 0 && DurationMicros <= kMaxDurationMicros &&
                  boundedField(RequestID, kMaxRequestID, true) && boundedField(ClientIP, kMaxClientIP, true) &&
                  boundedField(Path, kMaxPath, true) && boundedField(Query, kMaxQuery, true) &&
                  boundedField(Referer, kMaxReferer, true) && boundedField(UserAgent, kMaxUserAgent, true) &&
                  boundedField(SessionID, kMaxSessionID, true);
  // Any failing field yields the same ErrInvalidRecord, without saying which field failed.
  if (!ok) return ErrInvalidRecord;
  return base::Ok();
}

base::Result<std::string> EncodeLine(const Record& r) {
  base::json::Writer w;
  // Optional strings use OmitEmptyString, so a sensitive field that is switched off never appears
  // as a key.
  w.BeginObject()
      .IntMember("version", r.Version)
      .StringMember("timestamp", base::timefmt::FormatRFC3339Nano(r.Timestamp))
      .OmitEmptyString("request_id", r.RequestID)
      .StringMember("method", r.Method)
      .StringMember("route", r.Route)
      .IntMember("status", r.Status)
      .IntMember("bytes", r.Bytes)
      .IntMember("duration_micros", r.DurationMicros)
      .OmitEmptyString("client_ip", r.ClientIP)
      .OmitEmptyString("path", r.Path)
      .OmitEmptyString("query", r.Query)
      .OmitEmptyString("referer", r.Referer)
      .OmitEmptyString("user_agent", r.UserAgent)
      .OmitEmptyString("session_id", r.SessionID)
      .EndObject();
  auto encoded = w.Take();
  if (!encoded) return base::Wrap(encoded.error(), "requestlog: encode record");
  std::string line = std::move(*encoded);
  // The trailing newline ends each record, so each line of the file holds one record.
  line.push_back('\n');
  return line;
}

}  // namespace tavermoss::requestlog
