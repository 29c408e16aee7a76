"use strict";
// The order page's actions: each form asks the server to begin an approval bound to the
// order's current state, has the authenticator sign it, and sends the assertion back with
// the same fields. The page then reloads the order as stored.
(() => {
  const root = document.querySelector("[data-order-admin]");
  if (!root) return;

  const csrfToken = root.getAttribute("data-csrf-token") || "";
  const errorLine = root.querySelector("[data-order-error]");
  const statusLine = root.querySelector("[data-order-status]");
  const forms = Array.from(root.querySelectorAll("form[data-order-mutation]"));
  const rejected = "The order mutation was rejected or not approved. Reload the durable state and try again.";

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

  function buttonOf(form) {
    return form.querySelector('button[type="submit"], button:not([type])');
  }

  if (!window.PublicKeyCredential || !navigator.credentials || !navigator.credentials.get) {
    showError("This browser cannot approve order changes with a passkey.");
    forms.forEach((form) => {
      const button = buttonOf(form);
      if (button) button.disabled = true;
    });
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
    return response.json();
  }

  // @include parts/passkey-approval.js

  // The action and every named field of the form, as the server reads them.
  function fieldsOf(form) {
    const body = { action: form.getAttribute("data-action") || "" };
    Array.from(form.elements).forEach((element) => {
      if (!element.name || element.disabled) return;
      body[element.name] = element.value;
    });
    return body;
  }

  forms.forEach((form) => {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const button = buttonOf(form);
      if (button && button.disabled) return;
      showStatus("Waiting for your authenticator…");
      if (button) button.disabled = true;
      const body = fieldsOf(form);
      try {
        const begun = await send("/admin/orders/mutation/begin", body);
        const credential = await navigator.credentials.get({ publicKey: requestOptions(begun.public_key) });
        if (!credential) throw new Error("no assertion");
        body.ceremony_token = begun.ceremony_token;
        body.credential = credentialJSON(credential);
        const finished = await send("/admin/orders/mutation/finish", body);
        showStatus("Order mutation committed. Loading the durable state…");
        window.location.assign(finished.location);
      } catch (_) {
        showError(rejected);
        if (statusLine) statusLine.textContent = "";
        if (button) button.disabled = false;
      }
    });
  });
})();
