// The back office's own pages: the dashboard that links each section a member of staff may
// use, and the content administration page, which is both the content index and the typed
// editor of one item (a new draft or an existing item with its preview and publication
// controls).
#pragma once

#include "internal/site/chrome.h"
#include "internal/site/public_views.h"
#include "vintra/component.h"
#include "vintra/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::site {

struct AdminView {
  PageView Page{};
  bool ContentAvailable = false;
  bool MediaAvailable = false;
  bool CatalogAvailable = false;
  // Payments are not disabled and the user may configure commerce.
  bool CommerceAvailable = false;
  bool OrdersAvailable = false;
  bool AccessAvailable = false;
  bool InvitationsAvailable = false;
};

// The dashboard "/admin/".
vintra::ComponentFunc AdminPage(AdminView v);

// A transition offered for an item: the target state and its button's label.
struct ContentTransitionView {
  std::string State{};
  std::string Label{};
};

// The editable fields of one content item; which of them a kind uses is the editor's
// business.
struct ContentEditorView {
  std::string ID{};
  std::string Kind{};
  std::string Slug{};
  std::string Title{};
  std::string Summary{};
  std::string Headline{};
  std::string Deck{};
  std::string MetaDescription{};
  std::string SocialDescription{};
  std::string OriginalURL{};
  std::string AuthorName{};
  std::string MirrorNote{};
  std::string PolicyKind{};
  std::string ProjectStatus{};
  std::string CardStatus{};
  std::string Kicker{};
  std::string CardName{};
  std::string Intro{};
  std::string SocialTitle{};
  std::string Accent{};
  std::string BoundaryLabel{};
  std::string Markdown{};
  std::string MetadataJSON{};
  std::string Topics{};
  std::string State{};
  std::string RevisionState{};
  std::int64_t Revision = 0;
  std::string Updated{};
  std::vector<ProjectFactView> Facts{};
  std::vector<ProjectActionView> Actions{};
  std::vector<ContentTransitionView> Transitions{};
};

// One row of the content index.
struct ContentAdminEntryView {
  std::string ID{};
  std::string Kind{};
  std::string Slug{};
  std::string Title{};
  std::string Summary{};
  std::string State{};
  std::string Updated{};
  std::string EditURL{};
};

struct ContentAdminView {
  PageView Page{};
  std::string DraftCSRFToken{};
  // Only on an existing item's editor, for a user who may publish.
  std::string PublishCSRFToken{};
  std::string Error{};
  std::vector<ContentAdminEntryView> Entries{};
  ContentEditorView Record{};
  // The only markup written unescaped: the safe rendering of Record.Markdown.
  vintra::TrustedHTML PreviewHTML{};
  bool IsIndex = false;
  bool IsNew = false;
  bool CanDraft = false;
  bool CanPublish = false;
  bool CanMedia = false;
  // The publication script, only on an existing item's editor for a user who may publish.
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  std::string FormAction{};
};

// The content index or editor; the first failed write stops it.
vintra::ComponentFunc ContentAdminPage(ContentAdminView v);

}  // namespace tavermoss::site
