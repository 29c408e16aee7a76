"use strict";
// The invitation pages. On the back-office page every change (create or revoke) is begun
// on the server, signed by the browser's authenticator and finished with the same change;
// a new invitation's link is shown once and kept nowhere else. On the join page the secret
// is taken from the address fragment, which leaves the address bar before any request, is
// kept in this tab's session storage while the visitor signs in or registers, and is then
// posted to accept the invitation.
(() => {
  const kTokenKey = "ferrolin.invitation-token.v1";
  const kTokenPattern = /^[A-Za-z0-9_-]{32,128}$/;

  // @include parts/passkey-approval.js

  // A JSON POST of this page; a status outside 200..299 is a failure.
  async function post(path, body, csrfToken) {
    const response = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: {
        Accept: "application/json",
        "Content-Type": "application/json",
        "X-CSRF-Token": csrfToken,
      },
      body: JSON.stringify(body),
    });
    if (response.status < 200 || response.status > 299) throw new Error("refused");
    return response;
  }

  function lines(errorLine, statusLine) {
    return {
      error(message) {
        if (errorLine) {
          errorLine.textContent = message;
          errorLine.hidden = false;
        }
        if (statusLine) statusLine.textContent = "";
      },
      hideError() {
        if (errorLine) errorLine.hidden = true;
      },
      status(message) {
        if (statusLine) statusLine.textContent = message;
      },
    };
  }

  // ---- the back-office page ----

  function adminPage(root) {
    const csrfToken = root.getAttribute("data-csrf-token") || "";
    const say = lines(root.querySelector("[data-invitation-error]"), root.querySelector("[data-invitation-status]"));
    const output = root.querySelector("[data-invitation-output]");
    const link = root.querySelector("[data-invitation-link]");
    const copy = root.querySelector("[data-copy-invitation]");
    const forms = Array.from(root.querySelectorAll("form[data-invitation-command]"));

    if (!window.PublicKeyCredential || !navigator.credentials || !navigator.credentials.get) {
      say.error("This browser cannot approve invitation changes with a passkey.");
      forms.forEach((form) => {
        form.querySelectorAll("button").forEach((button) => {
          button.disabled = true;
        });
      });
      return;
    }

    if (copy) {
      copy.addEventListener("click", async () => {
        try {
          await navigator.clipboard.writeText(link ? link.href : "");
          say.status("Invitation link copied. Give it only to the intended recipient.");
        } catch (_) {
          say.error("The browser could not copy the link automatically. Select and copy the displayed link instead.");
        }
      });
    }

    // The reply's link must lead to this site's join page with a well-formed secret.
    function invitationLink(value) {
      if (typeof value !== "string") return null;
      let url;
      try {
        url = new URL(value);
      } catch (_) {
        return null;
      }
      if (url.origin !== window.location.origin || url.pathname !== "/join/" || url.search !== "") return null;
      const token = new URLSearchParams(url.hash.replace(/^#/, "")).get("token") || "";
      return kTokenPattern.test(token) ? url.href : null;
    }

    forms.forEach((form) => {
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const question = form.getAttribute("data-confirm");
        if (question && !window.confirm(question)) return;
        say.hideError();
        say.status("Waiting for your authenticator\u2026");
        const submit = form.querySelector('button[type="submit"]');
        if (submit) submit.disabled = true;

        const action = form.getAttribute("data-invitation-action") || "";
        const change = { action };
        if (action === "create") {
          change.email = form.elements.email.value;
          change.role = form.elements.role.value;
          change.lifetime = form.elements.lifetime.value;
        } else {
          change.invitation_id = form.elements.invitation_id.value;
        }
        try {
          const begun = await (await post(form.getAttribute("data-begin-url"), change, csrfToken)).json();
          const assertion = await navigator.credentials.get({ publicKey: requestOptions(begun.public_key) });
          if (!assertion) throw new Error("no credential");
          const finished = await post(
            form.getAttribute("data-finish-url"),
            Object.assign({}, change, { ceremony_token: begun.ceremony_token, credential: credentialJSON(assertion) }),
            csrfToken,
          );
          if (action === "create") {
            const address = invitationLink((await finished.json()).invitation_url);
            if (!address) throw new Error("unexpected link");
            link.href = address;
            link.textContent = address;
            output.hidden = false;
            say.status("Invitation created. Copy the one-time link before leaving this page.");
            output.scrollIntoView({ block: "nearest" });
          } else {
            say.status("Invitation revoked. Reloading the audited history\u2026");
            window.location.reload();
          }
        } catch (_) {
          say.error(
            "The invitation change was not approved. Authority or invitation state may have changed; reload and try again.",
          );
          if (submit) submit.disabled = false;
        }
      });
    });
  }

  // ---- the join page ----

  function joinPage(root) {
    const say = lines(root.querySelector("[data-join-error]"), root.querySelector("[data-join-status]"));
    const form = root.querySelector("[data-join-form]");

    // The secret leaves the address bar at once, before anything is requested.
    let token = new URLSearchParams(window.location.hash.replace(/^#/, "")).get("token") || "";
    history.replaceState(null, "", window.location.pathname + window.location.search);

    let storage = null;
    try {
      storage = window.sessionStorage;
    } catch (_) {
      storage = null;
    }
    if (kTokenPattern.test(token)) {
      try {
        if (storage) storage.setItem(kTokenKey, token);
      } catch (_) {
        // Without storage the fragment's token serves this page only.
      }
    } else {
      try {
        token = (storage && storage.getItem(kTokenKey)) || "";
      } catch (_) {
        token = "";
      }
    }

    if (!kTokenPattern.test(token)) {
      say.error("This invitation link is missing, invalid, or no longer available. Ask the inviter for a new link.");
      if (form) form.hidden = true;
      return;
    }
    if (root.getAttribute("data-signed-in") !== "true") {
      say.status("Invitation saved in this tab. Sign in or create your account, then return here to accept it.");
      return;
    }
    if (!form) return;

    const csrfToken = root.getAttribute("data-csrf-token") || "";
    const complete = root.querySelector("[data-join-complete]");
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      say.hideError();
      say.status("Accepting the invitation\u2026");
      const button = form.querySelector('button[type="submit"]');
      if (button) button.disabled = true;
      try {
        await post("/join/accept", { token }, csrfToken);
      } catch (_) {
        say.error(
          "The invitation could not be accepted. It may be expired, revoked, already used, or issued for another email address.",
        );
        if (button) button.disabled = false;
        return;
      }
      try {
        if (storage) storage.removeItem(kTokenKey);
      } catch (_) {
        // The token is spent either way.
      }
      form.hidden = true;
      if (complete) complete.hidden = false;
      say.status("Invitation accepted. Your reviewed home-organization access is now active.");
    });
  }

  const admin = document.querySelector("[data-invitation-admin]");
  if (admin) adminPage(admin);
  const join = document.querySelector("[data-invitation-join]");
  if (join) joinPage(join);
})();
