// The content editor's reading of a submitted form: any body becomes an editor view, the
// view's typed fields either give canonical metadata of its kind or an error, and the
// editor page renders whatever the view holds.
#include "base/context/context.h"
#include "base/http/request.h"
#include "internal/content/metadata.h"
#include "internal/site/pages_admin.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/content_transitions.h"
#include "internal/web/response.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

using namespace tavermoss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r =
      base::http::Request::New("POST", "/admin/content/save", std::string(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  r->Header().Set("Content-Type", "application/x-www-form-urlencoded");
  (void)r->ParseForm();

  site::ContentEditorView view = web::backoffice::contentEditorFromForm(*r);
  if (view.State != "draft") std::abort();
  if (auto metadata = web::backoffice::contentMetadataFromEditor(view)) {
    // What the editor would store reads back as the kind's canonical metadata, unless a
    // field held invalid UTF-8, which the encoder replaces and the store then refuses.
    if (!content::CheckCanonicalMetadata(view.Kind, *metadata) && metadata->find("\\ufffd") == std::string::npos) {
      std::abort();
    }
  }

  site::ContentAdminView page;
  page.CanDraft = true;
  page.FormAction = "/admin/content/save";
  page.Record = std::move(view);
  page.Record.Transitions = web::contentTransitions(page.Record.State, "published");
  page.CanPublish = true;
  if (!web::rendered(site::ContentAdminPage(std::move(page)), "text/html; charset=utf-8", "private, no-store", true)) {
    std::abort();
  }
  return 0;
}
