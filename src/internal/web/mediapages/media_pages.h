// Media in the back office and on the public site: the upload page "/admin/media/", where
// staff holding media.manage upload images and PDFs and copy their Markdown references, and
// the objects themselves at "/media/<key>", public once a published revision refers to them
// and otherwise visible only to those staff.
#pragma once

#include "base/error/error.h"
#include "internal/web/editing.h"
#include "internal/web/kit.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::web::mediapages {

// The upload's bounds: the whole request body, and the part of it kept in memory (the rest
// of a file goes to a temporary file that is gone when the request is).
inline constexpr std::size_t kUploadBodyBytes = 11 * 1024 * 1024;
inline constexpr std::size_t kUploadMemoryBytes = 10 * 1024 * 1024;
// The objects the page lists, newest first.
inline constexpr int kListedObjects = 200;

// The Content-Disposition of a download: "attachment" with the filename parameter, as a
// token, a quoted string, or, for a name holding control bytes or anything outside ASCII,
// in the RFC 2231 form filename*=utf-8''<percent-encoded bytes>.
std::string attachmentDisposition(std::string_view filename);

class MediaPages {
 public:
  explicit MediaPages(RequestKit& kit) : kit_(kit) {}
  MediaPages(const MediaPages&) = delete;
  MediaPages& operator=(const MediaPages&) = delete;

  // The page and the upload of "/admin/media/", any method; the back office's router
  // hands it the requests that passed its publishing gate.
  void adminMedia(http::ResponseWriter& w, http::Request& r);
  // Renders the page with the status and the sentence above the form (none when empty).
  void mediaAdminPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view sessionToken,
                      std::string_view sentence);
  // Serves "/media/<key>"; false only for a path outside "/media/".
  bool mediaObject(http::ResponseWriter& w, http::Request& r);

 private:
  // The POST steps of adminMedia, after the guard.
  void upload(http::ResponseWriter& w, http::Request& r, const staffCaller& who);

  RequestKit& kit_;
};

}  // namespace tavermoss::web::mediapages
