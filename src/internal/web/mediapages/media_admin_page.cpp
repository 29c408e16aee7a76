/*
 * Builds the staff page for uploading images and PDFs and listing stored media, as a component
 * that streams HTML into a sink. MediaAdminPage captures a view by value and, when rendered,
 * writes the head, the shared site header, an optional error, the upload form with its CSRF token,
 * one card per object or an empty-state card, and the shared footer. humanMediaSize gives the
 * readable sizes that the view fields are meant to carry.
 */
#include "internal/web/mediapages/media_admin_page.h"

#include "vintra/writer.h"

#include <fmt/format.h>

#include <utility>

namespace tavermoss::web::mediapages {

// Below 1024 the count is shown in bytes, below 1024*1024 in KiB, otherwise in MiB, always with
// one decimal place. For example, 1536 gives 15360/1024 = 15, remainder 0, so "1.5 KiB". 1100
// gives 10 with remainder 760, and 1520 > 1024 rounds up to "1.1 KiB".
std::string humanMediaSize(std::int64_t n) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = 1024 * 1024;
  if (n < kKiB) return fmt::format("{} B", n);
  // Tenths by integer arithmetic, a value exactly between two tenths going to the even one
  // (1280 bytes is 1.2 KiB), as a decimal formatter rounds.
  auto tenths = [](std::int64_t value, std::int64_t unit) {
    // t is the value in tenths of the unit, truncated. rest is what was cut off, measured in the
    // same unit, so comparing 2*rest with unit decides rounding without floating point.
    std::int64_t t = value * 10 / unit;
    const std::int64_t rest = value * 10 % unit;
    if (rest * 2 > unit || (rest * 2 == unit && t % 2 == 1)) ++t;
    return fmt::format("{}.{}", t / 10, t % 10);
  };
  if (n < kMiB) return tenths(n, kKiB) + " KiB";
  // Sizes of objects are far below the range where value * 10 could overflow.
  return tenths(n, kMiB) + " MiB";
}

vintra::ComponentFunc MediaAdminPage(MediaAdminView v) {
  // The view is moved into the closure, so the component can be rendered after the caller's view
  // is gone, and more than once.
  return [v = std::move(v)](const base::Context& ctx, vintra::Sink& sink) -> base::Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex,nofollow\">\n"
        "<title>Media administration \xE2\x80\x94 ");
    // The site name goes inside <title>, so it is written with RCDATA escaping rather than as raw
    // markup.
    out.WriteRCDATA(site::kSiteName);
    out.WriteString(
        "</title>\n"
        "<meta name=\"description\" content=\"Upload sanitized images and PDF attachments for home organization "
        "content.\">\n"
        "<link rel=\"icon\" href=\"/assets/favicon.svg\" type=\"image/svg+xml\">\n<link rel=\"stylesheet\" href=\"");
    // The stylesheet address is escaped as a URL inside the href attribute.
    out.WriteURL(v.Page.StylesheetURL);
    out.WriteString("\">\n</head>\n<body class=\"utility-page\">\n<div class=\"page\">\n");
    out.Render(ctx, site::SiteHeader({.Current = ""}));
    out.WriteString(
        "<main id=\"content\">\n"
        "<section class=\"account-shell media-admin\" aria-labelledby=\"media-admin-heading\">\n"
        "<div class=\"account-intro\">\n"
        "<p class=\"label\">Home organization publishing</p>\n"
        "<h1 id=\"media-admin-heading\">Media.</h1>\n"
        "<p>Images and PDFs are stored under content-addressed paths: images are sanitized and re-encoded, PDFs stay "
        "download-only attachments, and every object lives outside application releases.</p>\n"
        "<p><a class=\"action\" href=\"/admin/\">Administration</a> "
        "<a class=\"action\" href=\"/admin/content/\">Manage content</a></p>\n"
        "</div>\n");
    // The alert paragraph appears only when the view carries an error message. The message is
    // escaped as text.
    if (!v.Error.empty()) {
      out.WriteString("<p class=\"form-error\" role=\"alert\">");
      out.WriteText(v.Error);
      out.WriteString("</p>\n");
    }
    out.WriteString(
        "<form class=\"account-form\" method=\"post\" action=\"/admin/media/\" enctype=\"multipart/form-data\">\n"
        "<input type=\"hidden\" name=\"csrf_token\" value=\"");
    // The CSRF token is attribute-escaped into the hidden field that the POST to /admin/media/
    // must send back.
    out.WriteAttr(v.CSRFToken);
    out.WriteString(
        "\">\n"
        "<label>Image or PDF <input type=\"file\" name=\"media\" "
        "accept=\"image/jpeg,image/png,image/gif,application/pdf\" required></label>\n"
        "<p class=\"form-help\">JPEG, PNG and GIF files are decoded and re-encoded without their source metadata; an "
        "animated GIF becomes a still PNG of its first frame. PDFs stay download-only attachments. At most 10 MiB "
        "and 40 megapixels.</p>\n"
        "<button class=\"action\" type=\"submit\">Upload media</button>\n"
        "</form>\n");
    if (!v.Objects.empty()) {
      out.WriteString("<div class=\"media-list\">\n");
      for (const MediaObjectView& o : v.Objects) {
        out.WriteString("<article class=\"media-card\">\n");
        // Only objects of kind "image" get an inline preview. Every other kind, PDFs included,
        // shows only its text details.
        if (o.Kind == "image") {
          out.WriteString("<img src=\"");
          out.WriteURL(o.URL);
          out.WriteString("\" alt=\"\" loading=\"lazy\" width=\"320\">\n");
        }
        out.WriteString("<p class=\"label\">");
        out.WriteText(o.Kind);
        out.WriteString(" \xC2\xB7 ");
        out.WriteText(o.MediaType);
        out.WriteString("</p>\n<h2>");
        out.WriteText(o.OriginalName);
        out.WriteString("</h2>\n<p><code>");
        out.WriteText(o.URL);
        out.WriteString("</code></p>\n<p class=\"form-help\">");
        out.WriteText(o.Size);
        // Dimensions are optional, and their separator is written only when they are present.
        if (!o.Dimensions.empty()) {
          out.WriteString(" \xC2\xB7 ");
          out.WriteText(o.Dimensions);
        }
        out.WriteString(" \xC2\xB7 uploaded ");
        out.WriteText(o.Created);
        out.WriteString(" \xC2\xB7 ");
        // The reference count is widened to long long, the integer overload the writer is given
        // here.
        out.WriteText(static_cast<long long>(o.ReferenceCount));
        out.WriteString(" immutable revision references.</p>\n<p><strong>Markdown:</strong> <code>");
        out.WriteText(o.Markdown);
        out.WriteString("</code></p>\n</article>\n");
      }
      out.WriteString("</div>\n");
    } else {
      out.WriteString(
          "<div class=\"account-card\">\n<h2>No media yet</h2>\n"
          "<p>Upload an image or PDF to receive its immutable content-addressed path.</p>\n</div>\n");
    }
    out.WriteString("</section>\n</main>\n");
    out.Render(ctx, site::SiteFooter({.YsmerURL = v.Page.YsmerURL, .RenderedAt = ""}));
    out.WriteString("</div>\n</body>\n</html>\n");
    // The writer keeps going after a failed write and reports its first error here, so the
    // component fails as a whole rather than at the first failing call.
    return out.Err();
  };
}

}  // namespace tavermoss::web::mediapages
