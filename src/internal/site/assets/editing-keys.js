"use strict";
// The editing-keys page: scope selection, key creation under one passkey approval, the
// one-time display of a new key's token, and revocation.
(() => {
  const root = document.querySelector("[data-editing-keys]");
  if (!root) return;

  const csrfToken = root.getAttribute("data-csrf-token") || "";
  const errorLine = root.querySelector("[data-key-error]");
  const statusLine = root.querySelector("[data-key-status]");
  const createForm = root.querySelector("[data-key-create]");
  const resultCard = root.querySelector("[data-key-result]");
  const tokenArea = root.querySelector("[data-key-token]");
  const rejected =
    "Request rejected. Check your session, scopes, and authenticator; reload the current state before retrying.";

  function showError(message) {
    if (statusLine) statusLine.textContent = "";
    if (!errorLine) return;
    errorLine.textContent = message || "The request could not be completed.";
    errorLine.hidden = false;
  }

  function showStatus(message) {
    if (errorLine) {
      errorLine.hidden = true;
      errorLine.textContent = "";
    }
    if (statusLine) statusLine.textContent = message;
  }

  // The server's own message is never shown: a refusal reads the same whatever its cause.
  async function send(path, body) {
    let response;
    try {
      response = await fetch(path, {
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
      throw new Error(rejected);
    }
    if (!response.ok) throw new Error(rejected);
    return response.json();
  }

  // @include parts/passkey-approval.js

  function scopeBoxes() {
    return createForm ? Array.from(createForm.querySelectorAll('input[name="scopes"]')) : [];
  }

  const selectAll = root.querySelector("[data-key-scopes-all]");
  if (selectAll) {
    selectAll.addEventListener("click", () => {
      const boxes = scopeBoxes();
      boxes.forEach((box) => {
        box.checked = true;
      });
      showStatus("All " + boxes.length + " currently available capabilities selected.");
    });
  }

  const selectNone = root.querySelector("[data-key-scopes-none]");
  if (selectNone) {
    selectNone.addEventListener("click", () => {
      scopeBoxes().forEach((box) => {
        box.checked = false;
      });
      showStatus("Capability selection cleared.");
    });
  }

  let creating = false;
  if (createForm) {
    createForm.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (creating) return;
      const fields = {
        label: createForm.elements.label.value,
        scopes: scopeBoxes()
          .filter((box) => box.checked)
          .map((box) => box.value),
        lifetime_hours: Number(createForm.elements.lifetime_hours.value),
      };
      if (fields.scopes.length === 0) {
        showError("Select at least one capability.");
        return;
      }
      if (!window.PublicKeyCredential || !navigator.credentials || !navigator.credentials.get) {
        showError(
          "Key creation needs a passkey in this browser, or the server operator can issue a scoped key using the root-local command.",
        );
        return;
      }
      const submit = createForm.querySelector('button[type="submit"]');
      creating = true;
      createForm.setAttribute("aria-busy", "true");
      if (submit) submit.disabled = true;
      showStatus("Approve this key\u2019s capabilities and expiry\u2026");
      try {
        const begun = await send("/admin/api-keys/create/begin", fields);
        let assertion = null;
        try {
          assertion = await navigator.credentials.get({ publicKey: requestOptions(begun.public_key) });
        } catch (_) {
          assertion = null;
        }
        if (!assertion) throw new Error("Key creation was cancelled.");
        const reply = await send(
          "/admin/api-keys/create/finish",
          Object.assign({}, fields, {
            ceremony_token: begun.ceremony_token,
            credential: credentialJSON(assertion),
          }),
        );
        tokenArea.value = reply.token;
        delete reply.token;
        resultCard.hidden = false;
        tokenArea.focus();
        tokenArea.select();
        createForm.hidden = true;
        showStatus("Key created. Save it privately, then hide it.");
      } catch (error) {
        showError(error && error.message);
        if (submit) submit.disabled = false;
        createForm.removeAttribute("aria-busy");
      } finally {
        creating = false;
      }
    });
  }

  const dismiss = root.querySelector("[data-key-dismiss]");
  if (dismiss) {
    dismiss.addEventListener("click", () => {
      if (tokenArea) tokenArea.value = "";
      window.location.reload();
    });
  }

  // A page restored from the history cache must never show a token again.
  window.addEventListener("pagehide", () => {
    if (tokenArea) tokenArea.value = "";
    if (resultCard) resultCard.hidden = true;
  });

  root.querySelectorAll("[data-key-revoke]").forEach((form) => {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const button = form.querySelector('button[type="submit"]');
      if (button) button.disabled = true;
      try {
        await send("/admin/api-keys/revoke", { id: form.elements.id.value });
        window.location.reload();
      } catch (error) {
        showError(error && error.message);
        if (button) button.disabled = false;
      }
    });
  });
})();
