"use strict";
// The access management page: each change form runs one passkey approval (begin, the
// browser's authenticator, finish) instead of being posted, and an issued recovery link is
// shown once with a copy button.
(() => {
  const root = document.querySelector("[data-access-admin]");
  if (!root) return;

  const csrfToken = root.getAttribute("data-csrf-token") || "";
  const errorLine = root.querySelector("[data-access-error]");
  const statusLine = root.querySelector("[data-access-status]");
  const recoveryOutput = root.querySelector("[data-access-recovery-output]");
  const recoveryLink = root.querySelector("[data-access-recovery-link]");
  const copyButton = root.querySelector("[data-copy-recovery]");
  const forms = Array.from(root.querySelectorAll("form[data-access-command]"));

  function showError(message) {
    if (statusLine) statusLine.textContent = "";
    if (!errorLine) return;
    errorLine.textContent = message;
    errorLine.hidden = false;
  }

  function hideError() {
    if (!errorLine) return;
    errorLine.hidden = true;
    errorLine.textContent = "";
  }

  function showStatus(message) {
    if (statusLine) statusLine.textContent = message;
  }

  if (!window.PublicKeyCredential || !navigator.credentials) {
    showError("This browser cannot approve access changes with a passkey.");
    forms.forEach((form) => {
      form.querySelectorAll("button").forEach((button) => {
        button.disabled = true;
      });
    });
    return;
  }

  if (copyButton) {
    copyButton.addEventListener("click", async () => {
      const address = recoveryLink ? recoveryLink.getAttribute("href") : "";
      if (!address) return;
      try {
        await navigator.clipboard.writeText(address);
        hideError();
        showStatus("Recovery link copied. Give it only to the reviewed member.");
      } catch (_) {
        showError("The browser could not copy the link automatically. Select and copy the displayed link instead.");
      }
    });
  }

  // @include parts/passkey-approval.js

  // Any refusal reads the same: the form's own failure text, never the server's reply.
  class Refused extends Error {}

  async function post(url, body) {
    let response;
    try {
      response = await fetch(url, {
        method: "POST",
        credentials: "same-origin",
        headers: {
          Accept: "application/json",
          "Content-Type": "application/json",
          "X-CSRF-Token": csrfToken,
        },
        body: JSON.stringify(body),
      });
    } catch (_) {
      throw new Refused();
    }
    if (!response.ok) throw new Refused();
    return response;
  }

  function value(form, name) {
    const field = form.elements.namedItem(name);
    return field && typeof field.value === "string" ? field.value : "";
  }

  function changeOf(form) {
    switch (form.getAttribute("data-access-kind")) {
      case "role":
        return {
          target_user_id: value(form, "target_user_id"),
          role: value(form, "role"),
          expected_binding_ids: Array.from(form.querySelectorAll('input[name="expected_binding_id"]')).map(
            (input) => input.value,
          ),
        };
      case "membership":
        return {
          target_user_id: value(form, "target_user_id"),
          expected_status: value(form, "expected_status"),
          action: value(form, "action"),
        };
      case "recovery":
        return { target_user_id: value(form, "target_user_id"), reason: value(form, "reason") };
      default:
        return null;
    }
  }

  // The recovery link must lead to this site's assisted-recovery page and carry its token
  // in the fragment only.
  function recoveryAddress(reply) {
    if (!reply || typeof reply.recovery_url !== "string") return null;
    let url;
    try {
      url = new URL(reply.recovery_url);
    } catch (_) {
      return null;
    }
    if (url.origin !== window.location.origin || url.pathname !== "/recover/assisted/" || url.search !== "") {
      return null;
    }
    const token = new URLSearchParams(url.hash.replace(/^#/, "")).get("token") || "";
    if (token.length < 32 || token.length > 128) return null;
    return url.href;
  }

  forms.forEach((form) => {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const confirmText = form.getAttribute("data-confirm");
      if (confirmText && !window.confirm(confirmText)) return;

      hideError();
      showStatus("Waiting for your authenticator\u2026");
      const buttons = Array.from(form.querySelectorAll("button"));
      const wasDisabled = buttons.map((button) => button.disabled);
      buttons.forEach((button) => {
        button.disabled = true;
      });
      const restore = () => {
        buttons.forEach((button, i) => {
          button.disabled = wasDisabled[i];
        });
      };

      const change = changeOf(form);
      if (!change) {
        showError("This access command is unavailable. Reload and try again.");
        restore();
        return;
      }
      const failure = form.getAttribute("data-failure") || "The change was not approved.";
      const success = form.getAttribute("data-success") || "";
      const kind = form.getAttribute("data-access-kind");
      try {
        const begun = await (await post(form.getAttribute("data-begin-url"), change)).json();
        let assertion = null;
        try {
          assertion = await navigator.credentials.get({ publicKey: requestOptions(begun.public_key) });
        } catch (_) {
          assertion = null;
        }
        if (!assertion) throw new Refused();
        const finished = await post(
          form.getAttribute("data-finish-url"),
          Object.assign({}, change, { ceremony_token: begun.ceremony_token, credential: credentialJSON(assertion) }),
        );
        if (kind === "recovery") {
          let reply = null;
          try {
            reply = await finished.json();
          } catch (_) {
            reply = null;
          }
          const address = recoveryAddress(reply);
          if (!address) throw new Refused();
          recoveryLink.setAttribute("href", address);
          recoveryLink.textContent = address;
          recoveryOutput.hidden = false;
          showStatus(success);
          recoveryOutput.scrollIntoView({ block: "nearest" });
          return;
        }
        showStatus(success);
        window.location.reload();
      } catch (_) {
        showError(failure);
        restore();
      }
    });
  });
})();
