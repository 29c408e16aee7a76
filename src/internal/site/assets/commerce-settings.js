"use strict";
// The commerce settings page: replaces the Stripe credentials under one passkey approval.
// The secrets live only in the form and in this script's copies for the two calls; both are
// cleared as soon as the calls end, whatever their outcome.
(() => {
  const root = document.querySelector("[data-commerce-settings]");
  if (!root) return;
  const form = root.querySelector("[data-commerce-settings-form]");
  if (!form) return;

  const csrfToken = root.getAttribute("data-csrf-token") || "";
  const errorLine = root.querySelector("[data-commerce-settings-error]");
  const statusLine = root.querySelector("[data-commerce-settings-status]");
  const submit = form.querySelector('button[type="submit"]');
  const refused =
    "The credential replacement was not approved or saved. Re-enter both values and try again.";

  function showError(message) {
    if (statusLine) statusLine.textContent = "";
    if (!errorLine) return;
    errorLine.textContent = message;
    errorLine.hidden = false;
  }

  function showStatus(message) {
    if (errorLine) {
      errorLine.hidden = true;
      errorLine.textContent = "";
    }
    if (statusLine) statusLine.textContent = message;
  }

  if (!window.PublicKeyCredential || !navigator.credentials || !navigator.credentials.get) {
    showError("This browser cannot approve commerce configuration with a passkey.");
    if (submit) submit.disabled = true;
    return;
  }

  async function send(path, body) {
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
    if (!response.ok) throw new Error("refused");
    return response;
  }

  // @include parts/passkey-approval.js

  let busy = false;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    showStatus("Waiting for your authenticator\u2026");
    if (submit) submit.disabled = true;
    let values = {
      secret_key: form.elements.secret_key.value,
      webhook_secret: form.elements.webhook_secret.value,
      revision: Number(form.elements.revision.value),
    };
    try {
      const begun = await (await send("/admin/commerce/credentials/begin", values)).json();
      const credential = await navigator.credentials.get({ publicKey: requestOptions(begun.public_key) });
      if (!credential) throw new Error("no assertion");
      const finishing = send(
        "/admin/commerce/credentials/finish",
        Object.assign({}, values, { ceremony_token: begun.ceremony_token, credential: credentialJSON(credential) }),
      );
      values = null;
      form.reset();
      await finishing;
      showStatus("Encrypted credentials saved. Reloading the masked status\u2026");
      window.location.reload();
    } catch (_) {
      values = null;
      form.elements.secret_key.value = "";
      form.elements.webhook_secret.value = "";
      showError(refused);
      if (submit) submit.disabled = false;
      busy = false;
    }
  });
})();
