/*
 * Builds the two back-office pages as components: a dashboard whose links depend on the view's
 * availability flags, and the content administration page, which shows either the index of items
 * or the editor of one item with its preview and publication controls. Each public function copies
 * the page view, clears its Current and RenderedAt, moves the rest of the view into a lambda that
 * writes the main markup through a Writer, and hands that lambda to Document with indexing turned
 * off. The editor is assembled from writeField calls chosen by the item's kind. Each lambda ends
 * by returning out.Err(), so a failed write becomes the component's result.
 */
#include "internal/site/pages_admin.h"

#include "internal/site/document.h"
#include "internal/site/page_parts.h"
#include "vintra/writer.h"

#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// The address goes through WriteURL and the label through WriteText. Every caller in this file
// passes a fixed path.
void actionLink(vintra::Writer& out, vintra::Value href, std::string_view label) {
  out.WriteString("<a class=\"action\" href=\"");
  out.WriteURL(href);
  out.WriteString("\">");
  out.WriteText(label);
  out.WriteString("</a>\n");
}

// ---- the editor's fields ----

struct field {
  std::string_view label;
  std::string_view name;
  // Every field sets a maxLength, and it is written as a number into the maxlength attribute.
  int maxLength;
  // Adds a bare required attribute when set.
  bool required = false;
  // Left out of the markup when empty.
  std::string_view placeholder{};
  int rows = 0;  // a textarea when set
  // Only inputs use the type; a textarea ignores it.
  std::string_view type = "text";
  std::string_view extra{};  // further static attributes, written as they stand
};

// A labelled input or textarea whose identifier is the field's name.
void writeField(vintra::Writer& out, const field& f, std::string_view value) {
  // The label's for and the control's id are both "content-" plus the name, e.g. "content-slug",
  // so the label points at its control. The name is also the submitted form name.
  out.WriteString("<label for=\"content-");
  out.WriteAttr(f.name);
  out.WriteString("\">");
  out.WriteText(f.label);
  out.WriteString("</label>\n");
  // rows above zero selects a textarea. The same test appears three times, so the opening tag, the
  // rows attribute and the way the value is written must switch together.
  if (f.rows > 0) {
    out.WriteString("<textarea id=\"content-");
  } else {
    out.WriteString("<input type=\"");
    out.WriteAttr(f.type);
    out.WriteString("\" id=\"content-");
  }
  out.WriteAttr(f.name);
  out.WriteString("\" name=\"");
  out.WriteAttr(f.name);
  out.WriteString("\" maxlength=\"");
  out.WriteText(f.maxLength);
  out.WriteString("\"");
  if (f.rows > 0) {
    out.WriteString(" rows=\"");
    out.WriteText(f.rows);
    out.WriteString("\"");
  }
  if (!f.placeholder.empty()) {
    out.WriteString(" placeholder=\"");
    out.WriteAttr(f.placeholder);
    out.WriteString("\"");
  }
  // extra goes out with WriteString, unescaped, so only fixed attribute text may be placed there.
  if (!f.extra.empty()) {
    out.WriteString(" ");
    out.WriteString(f.extra);
  }
  if (f.required) out.WriteString(" required");
  // A textarea's value is its content, written as RCDATA before the closing tag; an input's value
  // is an escaped attribute.
  if (f.rows > 0) {
    out.WriteString(">");
    out.WriteRCDATA(value);
    out.WriteString("</textarea>\n");
  } else {
    out.WriteString(" value=\"");
    out.WriteAttr(value);
    out.WriteString("\">\n");
  }
}

// These fields are shared by news and writing items, and none is required. The placeholders only
// hint at defaults; this form does nothing with them.
void newsFields(vintra::Writer& out, const ContentEditorView& r) {
  // field is filled positionally in declaration order (label, name, maxLength, required,
  // placeholder, rows, type, extra), so the 4 on the next line is rows and makes a textarea.
  writeField(out, {"Article headline", "headline", 160, false, "Defaults to title"}, r.Headline);
  writeField(out, {"Article introduction", "deck", 500, false, "Defaults to summary", 4}, r.Deck);
  writeField(out, {"Search description", "meta_description", 300, false, "Defaults to summary", 3}, r.MetaDescription);
  writeField(out, {"Social description", "social_description", 300, false, "Defaults to summary", 3},
             r.SocialDescription);
}

void projectFields(vintra::Writer& out, const ContentEditorView& r) {
  writeField(out, {"Public status", "project_status", 160, true, "Preview release"}, r.ProjectStatus);
  writeField(out, {"Archive-card status", "card_status", 160, false, "Defaults to public status"}, r.CardStatus);
  writeField(out, {"Archive-card kicker", "kicker", 200, true, "A release tool for small Go services"}, r.Kicker);
  writeField(out, {"Archive-card name", "card_name", 160, false, "Defaults to title"}, r.CardName);
  writeField(out, {"Page headline", "headline", 160, false, "Defaults to title"}, r.Headline);
  writeField(out, {"Page introduction", "intro", 500, false, "Defaults to summary", 4}, r.Intro);
  writeField(out, {"Search description", "meta_description", 300, false, "Defaults to summary", 3}, r.MetaDescription);
  writeField(out, {"Social title", "social_title", 160, false, "Defaults to title"}, r.SocialTitle);
  writeField(out, {"Social description", "social_description", 300, false, "Defaults to summary", 3},
             r.SocialDescription);
  // The extra attribute names "project-accents", the id of the datalist written right after; the
  // two ids must stay equal for the suggestions to show. The datalist only suggests, so the input
  // still takes any text up to 20 characters.
  writeField(out, {"Reviewed accent", "accent", 20, true, {}, 0, "text", "list=\"project-accents\""}, r.Accent);
  out.WriteString(
      "<datalist id=\"project-accents\">\n"
      "<option value=\"default\"></option>\n<option value=\"oskel\"></option>\n"
      "<option value=\"gantrel\"></option>\n<option value=\"ysmer\"></option>\n"
      "<option value=\"web\"></option>\n<option value=\"vigilmoor\"></option>\n"
      "<option value=\"brasket\"></option>\n<option value=\"vkq\"></option>\n"
      "</datalist>\n"
      "<p class=\"form-help\">Accents come from a compiled allow-list of reviewed page styles.</p>\n");
  writeField(out, {"Boundary heading", "boundary_label", 80, true}, r.BoundaryLabel);
}

// Writes one pair of inputs for each fact and each action the view already holds. No blank rows
// are added here.
void projectRows(vintra::Writer& out, const ContentEditorView& r) {
  out.WriteString(
      "<fieldset>\n<legend>Current-boundary facts</legend>\n"
      "<p class=\"form-help\">Fill both fields of a fact; blank rows are ignored.</p>\n");
  for (std::size_t i = 0; i < r.Facts.size(); ++i) {
    // Labels count from one, so the third fact reads "Fact 3".
    const long long n = static_cast<long long>(i) + 1;
    out.WriteString("<div class=\"content-pair\">\n<label>Fact ");
    out.WriteText(n);
    // Every fact repeats the names fact_label and fact_value, so rows differ only by their order
    // in the submission.
    out.WriteString(" label <input type=\"text\" name=\"fact_label\" maxlength=\"80\" value=\"");
    out.WriteAttr(r.Facts[i].Label);
    out.WriteString("\"></label>\n<label>Fact ");
    out.WriteText(n);
    out.WriteString(" value <input type=\"text\" name=\"fact_value\" maxlength=\"300\" value=\"");
    out.WriteAttr(r.Facts[i].Value);
    out.WriteString("\"></label>\n</div>\n");
  }
  out.WriteString(
      "</fieldset>\n<fieldset>\n<legend>Project actions</legend>\n"
      "<p class=\"form-help\">An address is a local absolute path or an HTTPS URL; blank rows are ignored.</p>\n");
  for (std::size_t i = 0; i < r.Actions.size(); ++i) {
    const long long n = static_cast<long long>(i) + 1;
    out.WriteString("<div class=\"content-pair\">\n<label>Action ");
    out.WriteText(n);
    out.WriteString(" label <input type=\"text\" name=\"action_label\" maxlength=\"100\" value=\"");
    out.WriteAttr(r.Actions[i].Label);
    out.WriteString("\"></label>\n<label>Action ");
    out.WriteText(n);
    out.WriteString(" URL <input type=\"text\" name=\"action_url\" maxlength=\"2048\" value=\"");
    out.WriteAttr(r.Actions[i].URL);
    // The checkbox name takes the zero-based index, so the second action's box is action_primary_1
    // while its labels read "Action 2". An unchecked box is not submitted, so the index is what
    // ties a checked box to its row.
    out.WriteString("\"></label>\n<label class=\"content-check\"><input type=\"checkbox\" name=\"action_primary_");
    out.WriteText(static_cast<long long>(i));
    out.WriteString("\"");
    if (r.Actions[i].Primary) out.WriteString(" checked");
    out.WriteString("> Emphasize action ");
    out.WriteText(n);
    out.WriteString("</label>\n</div>\n");
  }
  out.WriteString("</fieldset>\n");
}

// Posts to FormAction with the draft token, the item's id and revision, and its kind as hidden
// inputs. The fields follow a fixed order: slug, title, summary, kind-specific fields, Markdown,
// then news topics, writing source fields or project rows.
void editorForm(vintra::Writer& out, const ContentAdminView& v) {
  const ContentEditorView& r = v.Record;
  out.WriteString("<form class=\"account-form content-form\" method=\"post\" action=\"");
  out.WriteURL(v.FormAction);
  out.WriteString("\">\n");
  hiddenInput(out, "csrf_token", v.DraftCSRFToken);
  hiddenInput(out, "content_id", r.ID);
  hiddenInput(out, "revision", static_cast<long long>(r.Revision));
  out.WriteString("<p><strong>Type:</strong> ");
  out.WriteText(r.Kind);
  out.WriteString(v.IsNew ? ". Each content family has its own typed editor; a draft cannot change type later.</p>\n"
                          : ". A content item cannot change type.</p>\n");
  hiddenInput(out, "kind", r.Kind);

  // A policy's kind and slug travel as hidden inputs and are only shown, so neither can be edited.
  // Every other kind gets an editable slug whose pattern allows lower-case letters and digits in
  // groups joined by single hyphens, e.g. "small-tee".
  if (r.Kind == "policy") {
    hiddenInput(out, "policy_kind", r.PolicyKind);
    hiddenInput(out, "slug", r.Slug);
    out.WriteString("<p><strong>Policy:</strong> ");
    out.WriteText(r.PolicyKind);
    out.WriteString(" at <code>");
    out.WriteText("/policies/" + r.Slug + "/");
    out.WriteString(
        "</code>. The policy kind and its address are immutable.</p>\n"
        "<p class=\"form-help\">A prose change creates a revision; publication changes which exact revision a new "
        "order accepts.</p>\n");
  } else {
    writeField(out, {"Slug", "slug", 100, true, {}, 0, "text", "pattern=\"[a-z0-9]+(?:-[a-z0-9]+)*\""}, r.Slug);
  }
  writeField(out, {"Title", "title", 160, true}, r.Title);
  writeField(out, {"Summary", "summary", 500, false, {}, 3}, r.Summary);
  // Writing items reuse the news fields and add their own source fields further down.
  if (r.Kind == "news" || r.Kind == "writing") newsFields(out, r);
  if (r.Kind == "project") projectFields(out, r);
  writeField(out, {"Markdown", "markdown", 131072, true, {}, 20}, r.Markdown);
  if (r.Kind == "news") {
    writeField(out, {"Topics", "topics", 503, false, {}, 0, "text", "aria-describedby=\"content-topics-help\""},
               r.Topics);
    out.WriteString(
        "<p class=\"form-help\" id=\"content-topics-help\">Optional comma-separated lower-case topics, for example "
        "<code>releases, go</code>.</p>\n");
  }
  if (r.Kind == "writing") {
    // Writing items must name their original as a url-typed input, together with an author.
    writeField(out, {"Canonical original URL", "original_url", 2048, true, {}, 0, "url"}, r.OriginalURL);
    writeField(out, {"Author name", "author_name", 100, true}, r.AuthorName);
    writeField(out, {"Mirror notice lead", "mirror_note", 300, false, "Optional bold lead of the mirror notice"},
               r.MirrorNote);
  }
  if (r.Kind == "project") projectRows(out, r);
  out.WriteString(
      "<p class=\"form-help\">Raw HTML is refused; images must use a stored <code>/media/</code> address with its "
      "SHA-256 key; saving appends a draft revision without changing a published page.</p>\n"
      "<button class=\"action\" type=\"submit\">");
  // The submit label follows IsNew, as the type notice above does.
  out.WriteString(v.IsNew ? "Create draft" : "Append draft revision");
  out.WriteString("</button>\n</form>\n");
}

void preview(vintra::Writer& out, const ContentAdminView& v) {
  const ContentEditorView& r = v.Record;
  out.WriteString(
      "<section class=\"content-preview\" aria-labelledby=\"content-preview-heading\">\n<p class=\"label\">");
  // The header line lists the kind, the public state, the current revision's state and the
  // revision number, each escaped.
  out.WriteText(r.Kind);
  out.WriteString(" \xC2\xB7 public state ");
  out.WriteText(r.State);
  out.WriteString(" \xC2\xB7 current revision ");
  out.WriteText(r.RevisionState);
  out.WriteString(" \xC2\xB7 revision ");
  out.WriteText(static_cast<long long>(r.Revision));
  out.WriteString("</p>\n<h2 id=\"content-preview-heading\">Safe preview: ");
  out.WriteText(r.Title);
  out.WriteString("</h2>\n<p class=\"intro\">");
  out.WriteText(r.Summary);
  out.WriteString("</p>\n<div class=\"prose\">\n");
  out.WriteText(v.PreviewHTML);
  out.WriteString("</div>\n</section>\n");
}

// Writes one small form per offered transition, each carrying the item's id, revision and target
// state. The forms name no action or method and are marked data-content-transition. The error
// paragraph starts hidden, and the status paragraph is a polite live region.
void publicationControls(vintra::Writer& out, const ContentAdminView& v) {
  const ContentEditorView& r = v.Record;
  out.WriteString(
      "<section class=\"account-card\" aria-labelledby=\"publication-heading\">\n"
      "<h2 id=\"publication-heading\">Publication state</h2>\n"
      "<p>Publication uses your current role and records the exact revision in the audit history.</p>\n"
      "<div class=\"actions\">\n");
  for (const ContentTransitionView& t : r.Transitions) {
    out.WriteString("<form data-content-transition>\n");
    hiddenInput(out, "content_id", r.ID);
    hiddenInput(out, "revision", static_cast<long long>(r.Revision));
    hiddenInput(out, "state", t.State);
    out.WriteString("<button class=\"action\" type=\"submit\">");
    out.WriteText(t.Label);
    out.WriteString("</button>\n</form>\n");
  }
  out.WriteString(
      "</div>\n"
      "<p class=\"form-error\" role=\"alert\" data-content-error hidden></p>\n"
      "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-content-status></p>\n"
      "</section>\n");
}

// An empty index shows a placeholder card and returns before the list wrapper is opened.
void index(vintra::Writer& out, const ContentAdminView& v) {
  if (v.Entries.empty()) {
    out.WriteString(
        "<section class=\"account-card\">\n<h2>No database content yet</h2>\n"
        "<p>The compiled editorial pages stay authoritative until they are imported and their parity is "
        "confirmed.</p>\n</section>\n");
    return;
  }
  out.WriteString("<div class=\"content-list\">\n");
  for (const ContentAdminEntryView& e : v.Entries) {
    out.WriteString("<article class=\"content-card\">\n<p class=\"label\">");
    out.WriteText(e.Kind);
    out.WriteString(" \xC2\xB7 ");
    out.WriteText(e.State);
    out.WriteString("</p>\n<h2><a href=\"");
    // Each title links to the entry's EditURL through WriteURL.
    out.WriteURL(e.EditURL);
    out.WriteString("\">");
    out.WriteText(e.Title);
    out.WriteString("</a></h2>\n<p>");
    out.WriteText(e.Summary);
    out.WriteString("</p>\n<p class=\"form-help\"><code>");
    out.WriteText(e.Slug);
    out.WriteString("</code> \xC2\xB7 revision updated ");
    out.WriteText(e.Updated);
    out.WriteString("</p>\n</article>\n");
  }
  out.WriteString("</div>\n");
}

// The new-draft links of the intro: label, kind and policy kind.
struct draftLink {
  std::string_view label, href;
};
// These fixed new-draft links are shown only to users who may draft. Each encodes the kind, and
// for policies the policy kind, in its query string.
constexpr draftLink kDraftLinks[] = {
    {"New news draft", "/admin/content/new/?kind=news"},
    {"New writing draft", "/admin/content/new/?kind=writing"},
    {"New project draft", "/admin/content/new/?kind=project"},
    {"New terms policy", "/admin/content/new/?kind=policy&policy=terms"},
    {"New privacy policy", "/admin/content/new/?kind=policy&policy=privacy"},
    {"New refund policy", "/admin/content/new/?kind=policy&policy=refund"},
    {"New shipping policy", "/admin/content/new/?kind=policy&policy=shipping"},
    {"New cancellation policy", "/admin/content/new/?kind=policy&policy=cancellation"},
    {"New subscription policy", "/admin/content/new/?kind=policy&policy=subscription"},
};

}  // namespace

// v.Page is copied before v moves into the lambda, because reading it afterwards would see a
// moved-from view.
vintra::ComponentFunc AdminPage(AdminView v) {
  PageView page = v.Page;
  // The dashboard marks no navigation entry, and RenderedAt is emptied as well.
  page.Current.clear();
  page.RenderedAt.clear();
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"admin-heading\">\n"
        "<p class=\"label\">Home organization administration</p>\n"
        "<h1 id=\"admin-heading\">Administration.</h1>\n"
        "<p>Access follows your home-organization role; sensitive changes ask for a fresh passkey.</p>\n"
        "<div class=\"actions\">\n");
    // The API keys link is always shown. The rest appear in a fixed order, each gated by its own
    // flag.
    actionLink(out, "/admin/api-keys/", "API keys");
    if (v.AccessAvailable) actionLink(out, "/admin/access/", "Manage access");
    if (v.InvitationsAvailable) actionLink(out, "/admin/invitations/", "Manage invitations");
    if (v.ContentAvailable) actionLink(out, "/admin/content/", "Manage content");
    if (v.MediaAvailable) actionLink(out, "/admin/media/", "Manage media");
    if (v.CatalogAvailable) actionLink(out, "/admin/catalog/", "Manage catalog");
    if (v.OrdersAvailable) actionLink(out, "/admin/orders/", "Manage orders");
    if (v.CommerceAvailable) actionLink(out, "/admin/commerce/", "Commerce settings");
    out.WriteString(
        "</div>\n"
        "<p><a href=\"/account/\">Back to your account</a></p>\n"
        "</section>\n");
    return out.Err();
  };
  // The dashboard is marked NoIndex and loads no scripts.
  return Document({
      .Title = "Administration",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = metaDescription("Administration of the Ferrolin site for its home organization."),
      .Scripts = {},
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

// Follows the same steps as AdminPage: the page view is copied and cleared, and the script list is
// built before v moves into the lambda.
vintra::ComponentFunc ContentAdminPage(ContentAdminView v) {
  PageView page = v.Page;
  page.Current.clear();
  page.RenderedAt.clear();
  std::vector<PageScript> scripts;
  // The passkey script is added only when its URL is set, and it is added with its integrity
  // value.
  if (!v.PasskeyScriptURL.empty()) {
    scripts.push_back({.URL = v.PasskeyScriptURL, .Integrity = v.PasskeyScriptIntegrity});
  }
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell content-admin\" aria-labelledby=\"content-admin-heading\" "
        "data-content-publishing data-csrf-token=\"");
    // The publish token sits on the section as data-csrf-token, apart from the draft token inside
    // the editor form. It is written empty when the view holds none.
    out.WriteAttr(v.PublishCSRFToken);
    out.WriteString(
        "\">\n<div class=\"account-intro\">\n<p class=\"label\">Home organization publishing</p>\n"
        "<h1 id=\"content-admin-heading\">");
    // IsIndex wins over IsNew; an existing item's editor gets "Edit draft.".
    out.WriteString(v.IsIndex ? "Content." : v.IsNew ? "New draft." : "Edit draft.");
    out.WriteString(
        "</h1>\n<p>Every save is an immutable revision of bounded Markdown; publication is an explicit step, and "
        "each change leaves an audit record.</p>\n<div class=\"actions\">\n");
    actionLink(out, "/admin/", "Administration");
    actionLink(out, "/admin/content/", "All content");
    if (v.CanDraft) {
      // All the draft links appear together, only under CanDraft.
      for (const draftLink& l : kDraftLinks) actionLink(out, l.href, l.label);
    }
    if (v.CanMedia) actionLink(out, "/admin/media/", "Media library");
    out.WriteString("</div>\n</div>\n");
    if (!v.Error.empty()) {
      out.WriteString("<p class=\"form-error\" role=\"alert\">");
      out.WriteText(v.Error);
      out.WriteString("</p>\n");
    }
    // The index view writes only the list. Otherwise the form needs CanDraft, so a user who cannot
    // draft sees an existing item's preview without the form. A new item gets neither preview nor
    // publication controls, and the controls also need CanPublish and at least one transition.
    if (v.IsIndex) {
      index(out, v);
    } else {
      if (v.CanDraft) editorForm(out, v);
      if (!v.IsNew) {
        preview(out, v);
        if (v.CanPublish && !v.Record.Transitions.empty()) publicationControls(out, v);
      }
    }
    out.WriteString("</section>\n");
    return out.Err();
  };
  return Document({
      .Title = "Content administration",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = metaDescription("Drafts, revisions and publication of the Ferrolin site's content."),
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
