/*
 * Serves the back office's media page and the stored objects themselves. adminMedia guards the
 * caller, then renders the list for GET and HEAD or passes a POST to upload. upload checks origin,
 * content type, body size, CSRF token and the single file part, then prepares the file, puts it in
 * the media store and registers it together with an audit event, and finally redirects. Refusals
 * before storage re-render the page through mediaAdminPage with a status and one sentence; later
 * failures are server errors. mediaObject resolves "/media/<key>" against the registry and the
 * file store, gates objects that are not public on the caller's permission, and streams the file
 * with caching and conditional headers.
 */
#include "internal/web/mediapages/media_pages.h"

#include "base/http/header.h"
#include "base/http/multipart.h"
#include "base/timefmt/timefmt.h"
#include "internal/persistence/store.h"
#include "internal/web/mediapages/media_admin_page.h"
#include "internal/web/staff_guards.h"
#include "web/auth/context.h"
#include "web/media/media.h"
#include "web/medialocal/store.h"
#include "web/websec/body.h"
#include "web/websec/csrf.h"
#include "web/websec/origin.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tavermoss::web::mediapages {
namespace {

// The page's address, the redirect target after a successful upload, and the path handed to
// pageViewFor.
constexpr std::string_view kPath = "/admin/media/";
constexpr std::string_view kPermission = "media.manage";
// Ties the form's token to this page: it is minted at render time and checked on POST with the
// same purpose, so a token made for another purpose, such as "content-save" in the tests, is
// refused.
constexpr std::string_view kCSRFPurpose = "media-upload";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

// The four sentences a refused upload shows above the form; the tests match them word for word.
constexpr std::string_view kNotAccepted = "The upload request was not accepted. Reload and try again.";
constexpr std::string_view kTooLarge = "The upload exceeded its bounded request size.";
constexpr std::string_view kUnreadable = "The selected file could not be read.";
constexpr std::string_view kRefused = "Only bounded JPEG, PNG, GIF, or PDF files are accepted.";

// Builds each object's URL in objectView and routes in mediaObject, where the key is everything
// after it.
constexpr std::string_view kObjectPrefix = "/media/";

// The media type of a Content-Type value: before the first ";", trimmed, lower-cased.
std::string mediaType(std::string_view contentType) {
  // With no ';' find returns npos and substr keeps the whole value; for example
  // "Multipart/Form-Data; boundary=x" becomes "multipart/form-data".
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    // Lower-cases ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns one registry row into the strings the page shows; a Size of 1536 becomes "1.5 KiB" and an
// image of 640 by 480 gets its dimensions text.
MediaObjectView objectView(const persistence::MediaObject& o) {
  MediaObjectView v;
  v.Key = o.Key;
  v.Kind = o.Kind;
  v.MediaType = o.MediaType;
  v.OriginalName = o.OriginalName;
  v.Size = humanMediaSize(o.Size);
  // Only kind "image" gets dimensions; an attachment's stay empty.
  if (o.Kind == "image") v.Dimensions = fmt::format("{} \xC3\x97 {}", o.Width, o.Height);
  v.Created = base::timefmt::FormatDateTimeUTC(o.CreatedAt);
  // The URL is also the Markdown link target: an image gives "![name](/media/<key>)", anything
  // else "[name](/media/<key>)".
  v.URL = std::string(kObjectPrefix) + o.Key;
  // The name goes in as it stands: it is the uploader's own text, shown back to them.
  v.Markdown = (o.Kind == "image" ? "![" : "[") + o.OriginalName + "](" + v.URL + ")";
  v.ReferenceCount = o.ReferenceCount;
  return v;
}

// Printable ASCII apart from space and DEL, minus the separators listed; a name made only of these
// can follow "filename=" unquoted.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The characters RFC 5987 lets stand unencoded in an extended parameter value.
bool isAttrChar(unsigned char c) {
  // Letters, digits and the listed marks stay as they are; every other byte gets percent-encoded.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Picks the first form the bytes allow: token, then quoted string, then filename*. An empty name
// is not a token but is plain, so it becomes filename="".
std::string attachmentDisposition(std::string_view filename) {
  bool token = !filename.empty();
  bool plain = true;
  for (char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    // One pass tracks both tests; every token character lies in 0x21..0x7e, so a token name is
    // always plain too.
    if (!isTokenChar(c)) token = false;
    // Control bytes (tab included) and bytes outside ASCII cannot stand in a quoted
    // string safely: some clients read them in another charset, some not at all.
    if (c < 0x20 || c >= 0x7f) plain = false;
  }
  // For example "report.pdf" gives "attachment; filename=report.pdf".
  if (token) return "attachment; filename=" + std::string(filename);
  if (plain) {
    std::string out = "attachment; filename=\"";
    for (char c : filename) {
      // Quote and backslash get a backslash before them: a"b\c.pdf becomes filename="a\"b\\c.pdf".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // Each byte outside the attribute set is encoded on its own, so UTF-8 passes through byte by
  // byte: "Bericht März.pdf" becomes Bericht%20M%C3%A4rz.pdf.
  std::string out = "attachment; filename*=utf-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAttrChar(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble, then low nibble, in upper-case hex: tab 0x09 gives %09 and DEL 0x7f gives
      // %7F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void MediaPages::adminMedia(http::ResponseWriter& w, http::Request& r) {
  // When this yields nothing, the answer has already been written; the tests see a redirect to
  // /login/, a 404 for a principal without the session cookie, or 403 without the permission.
  auto who = contentPrincipal(kit_, w, r, kPermission, /*page=*/true);
  if (!who) return;
  // HEAD renders the same page; the tests expect status 200 and an empty body.
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    mediaAdminPage(w, r, 200, who->sessionToken, "");
    return;
  }
  // Its own check: here the sign-in comes before the method, and a row's table checks the
  // method first.
  if (r.Method() != "POST") {
    // Allow lists exactly the three methods handled here.
    kit_.methodNotAllowed(w, "GET, HEAD, POST");
    return;
  }
  upload(w, r, *who);
}

void MediaPages::upload(http::ResponseWriter& w, http::Request& r, const staffCaller& who) {
  // Every refusal re-renders the page with the caller's session token, so the new form carries a
  // valid token for the next try.
  auto refuse = [&](int status, std::string_view sentence) {
    mediaAdminPage(w, r, status, who.sessionToken, sentence);
  };
  // Both checks run before any of the body is read. The type check ignores parameters, so a
  // missing boundary passes here and fails in the parser instead.
  if (!websec::SameOrigin(r, kit_.publicOrigin()) ||
      mediaType(r.Header().Get("Content-Type")) != "multipart/form-data") {
    refuse(400, kNotAccepted);
    return;
  }
  // Caps the body at kUploadBodyBytes (11 MiB) before the parser reads it; a larger body makes
  // parsing fail.
  websec::LimitBody(w, r, kUploadBodyBytes);
  // The form owns the temporary files of its parts: they close, and so vanish, when it
  // goes out of scope at the end of this function, whichever way it ends.
  auto form = http::ParseMultipartForm(r, {.MaxMemory = kUploadMemoryBytes});
  // Any parse failure, a missing boundary included, answers 413 with the size sentence.
  if (!form) {
    refuse(413, kTooLarge);
    return;
  }
  // The token is a field inside the multipart body, so it can only be checked after parsing.
  if (!websec::VerifyCSRF(who.sessionToken, kCSRFPurpose, form->Value.Get("csrf_token"))) {
    refuse(400, kNotAccepted);
    return;
  }
  const auto files = form->File.find("media");
  // Exactly one file under "media" is required; the tests show that a plain field of that name and
  // two files are both refused with 400.
  if (files == form->File.end() || files->second.size() != 1) {
    refuse(400, kNotAccepted);
    return;
  }
  const http::FilePart& part = files->second.front();
  auto reader = part.Open();
  if (!reader) {
    refuse(422, kUnreadable);
    return;
  }
  // Prepare decides the kind, media type, dimensions and name and enforces kDefaultLimits; its
  // reason goes only to the log, and the uploader sees the general sentence. In the tests a GIF
  // comes out as image/png, while an SVG or a file over the limit is refused.
  auto prepared = media::Prepare(r.Context(), reader->get(), part.Filename(), media::kDefaultLimits);
  if (!prepared) {
    kit_.logger().Info("media upload refused", {{"error", prepared.error()}});
    refuse(422, kRefused);
    return;
  }

  // From here on, failures are server errors through internalError, not re-rendered pages.
  const platform::State& p = *kit_.platform();
  if (p.MediaStore == nullptr || p.AppStore == nullptr) {
    kit_.internalError(w, base::NewError("web: media storage unavailable"), "media request failed");
    return;
  }
  // The store chooses the key; in the tests the same bytes uploaded twice give one key and one
  // object.
  auto stored = p.MediaStore->Put(r.Context(), *prepared);
  if (!stored) {
    kit_.internalError(w, stored.error(), "media request failed");
    return;
  }
  // One timestamp serves both the object row and its audit event.
  const base::Time now = kit_.clock().Now();
  auto auditID = kit_.randomOpaqueID("audit_");
  if (!auditID) {
    kit_.internalError(w, auditID.error(), "media request failed");
    return;
  }
  // A new object starts with no references; its name is the one Prepare returned.
  const persistence::MediaObject object{
      .Key = stored->Key,
      .Kind = prepared->Kind,
      .MediaType = prepared->MediaType,
      .OriginalName = prepared->OriginalName,
      .CreatedByUserID = who.principal.User.ID,
      .Size = stored->Size,
      .ReferenceCount = 0,
      .Width = prepared->Width,
      .Height = prepared->Height,
      .CreatedAt = now,
  };
  const persistence::AuditEvent audit{
      .ID = std::move(*auditID),
      .OrganizationID = p.HomeOrganizationID,
      .ActorUserID = who.principal.User.ID,
      .Action = "media.upload",
      .ResourceType = "media",
      .ResourceID = stored->Key,
      .Summary = "Bounded media object uploaded",
      .CreatedAt = now,
  };
  // The object and its audit event go to the store in one call; for a key already registered, the
  // tests show one object keeping the first name and two audit events.
  if (auto registered = p.AppStore->RegisterMedia(r.Context(), object, audit); !registered) {
    kit_.internalError(w, registered.error(), "media request failed");
    return;
  }
  // The tests see 303 to the page with no-store, so a reload of the result does not post again.
  kit_.redirectAfterPost(w, kPath);
}

void MediaPages::mediaAdminPage(http::ResponseWriter& w, const http::Request& r, int status,
                                std::string_view sessionToken, std::string_view sentence) {
  // A fresh token for this session and purpose on every render.
  auto token = websec::CSRFToken(sessionToken, kCSRFPurpose);
  if (!token) {
    kit_.internalError(w, token.error(), "media request failed");
    return;
  }
  const platform::State* p = kit_.platform();
  if (p == nullptr || p->AppStore == nullptr) {
    kit_.internalError(w, base::NewError("web: application store unavailable"), "media request failed");
    return;
  }
  // Lists at most kListedObjects (200) rows.
  auto objects = p->AppStore->ListMedia(r.Context(), kListedObjects);
  if (!objects) {
    kit_.internalError(w, objects.error(), "media request failed");
    return;
  }
  MediaAdminView view{.Page = kit_.pageViewFor(kPath, ""),
                      .CSRFToken = std::move(*token),
                      .Error = std::string(sentence),
                      .Objects = {}};
  view.Objects.reserve(objects->size());
  for (const persistence::MediaObject& o : *objects) view.Objects.push_back(objectView(o));
  // The page is never cached: private, no-store.
  auto page = rendered(MediaAdminPage(std::move(view)), std::string(kHTML), "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error(), "media request failed");
    return;
  }
  // The status is 200 for a plain view and 400, 413 or 422 for a refused upload.
  kit_.writeStatus(w, r, status, *page);
}

bool MediaPages::mediaObject(http::ResponseWriter& w, http::Request& r) {
  // False lets other routes answer; "/media" without the slash ends here.
  if (!r.Path().starts_with(kObjectPrefix)) return false;
  const std::string key = r.Path().substr(kObjectPrefix.size());
  // A key holding a slash or failing ValidKey is not found before any store lookup; "/media/" with
  // an empty key lands here as well.
  if (key.find('/') != std::string::npos || !media::ValidKey(key)) {
    kit_.notFound(w, r);
    return true;
  }
  // When this is false, its answer has been written.
  if (!kit_.requirePublishing(w, r)) return true;
  const platform::State& p = *kit_.platform();
  // Missing stores read as not found here, where upload answers 500.
  if (p.AppStore == nullptr || p.MediaStore == nullptr) {
    kit_.notFound(w, r);
    return true;
  }
  const base::Context& ctx = r.Context();
  auto registered = p.AppStore->MediaByKey(ctx, key);
  if (!registered) {
    // A missing or invalid registry entry is 404; any other error is 500.
    if (registered.error().Is(persistence::ErrMediaNotFound) || registered.error().Is(persistence::ErrInvalidMedia)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, registered.error(), "media request failed");
    }
    return true;
  }
  auto isPublic = p.AppStore->MediaPublic(ctx, key);
  if (!isPublic) {
    kit_.internalError(w, isPublic.error(), "media request failed");
    return true;
  }
  // A caller without the permission gets the same 404 as for an unknown key, so such an object
  // cannot be told apart from a missing one.
  if (!*isPublic) {
    // Only the session middleware's principal counts: no cookie is read here.
    const auto principal = auth::PrincipalFromContext(ctx);
    if (!principal) {
      kit_.notFound(w, r);
      return true;
    }
    auto allowed = contentPermission(kit_, ctx, principal->User.ID, kPermission);
    if (!allowed) {
      kit_.internalError(w, allowed.error(), "media request failed");
      return true;
    }
    if (!*allowed) {
      kit_.notFound(w, r);
      return true;
    }
  }
  // The file is opened only after the registry and permission checks have passed.
  auto opened = p.MediaStore->Open(ctx, key);
  if (!opened) {
    // A registered object whose file is gone is not found.
    if (opened.error().Is(media::ErrObjectNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, opened.error(), "media request failed");
    }
    return true;
  }
  // A file whose size differs from the registry is refused and logged rather than served with a
  // wrong Content-Length.
  if (opened->Info.Size != registered->Size) {
    kit_.internalError(w, base::NewError("web: media object size does not match registered metadata"),
                       "media request failed");
    return true;
  }

  http::Header& h = w.Header();
  // A public object may be cached for 31536000 seconds and marked immutable; anything else is
  // private, no-store.
  h.Set("Cache-Control", *isPublic ? "public, max-age=31536000, immutable" : "private, no-store");
  h.Set("Content-Type", registered->MediaType);
  h.Set("Content-Length", std::to_string(registered->Size));
  // The quoted key is the entity tag.
  const std::string etag = "\"" + key + "\"";
  h.Set("ETag", etag);
  h.Set("Last-Modified", base::timefmt::FormatHTTPDate(registered->CreatedAt));
  // Only attachments get a download disposition; images are served without one.
  if (registered->Kind == "attachment") h.Set("Content-Disposition", attachmentDisposition(registered->OriginalName));
  // Only the exact strong tag counts: lists, weak tags and "*" are served in full.
  if (r.Header().Has("If-None-Match") && r.Header().Get("If-None-Match") == etag) {
    // Headers are set first, so a 304 still carries ETag and Cache-Control.
    w.WriteHeader(304);
    return true;
  }
  if (r.Method() == "HEAD") {
    // HEAD gets every header, Content-Length included, and no body.
    w.WriteHeader(200);
    return true;
  }
  // Sends exactly the registered size; a failure is only logged, and the request still counts as
  // handled.
  if (auto sent = w.WriteFile(std::move(opened->File), static_cast<std::uint64_t>(registered->Size)); !sent) {
    kit_.logger().Warn("write media", {{"key", key}, {"error", sent.error()}});
  }
  return true;
}

}  // namespace tavermoss::web::mediapages
