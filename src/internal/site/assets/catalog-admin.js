"use strict";
// The catalog pages: every form marked data-catalog-mutation is sent as one JSON catalog
// command with the page's CSRF token; on success the page the answer names is loaded, on
// failure the server's sentence is shown and the form can be corrected and sent again.
(function () {
  const root = document.querySelector("[data-catalog-admin]");
  if (!root) return;
  const status = root.querySelector("[data-catalog-status]");
  const error = root.querySelector("[data-catalog-error]");

  function operation(form) {
    const op = { action: form.getAttribute("data-action") || "" };
    for (const [name, value] of new FormData(form).entries()) {
      if (name === "customer_set") continue;
      op[name] = String(value);
    }
    // Always a boolean: the box's state where the form has one, else false.
    const box = form.elements.namedItem("customer_set");
    op.customer_set = box instanceof HTMLInputElement ? box.checked : false;
    return op;
  }

  async function send(form) {
    const reply = await fetch("/admin/catalog/mutation", {
      method: "POST",
      credentials: "same-origin",
      headers: {
        Accept: "application/json",
        "Content-Type": "application/json",
        "X-CSRF-Token": root.getAttribute("data-csrf-token") || "",
      },
      body: JSON.stringify(operation(form)),
    });
    if (!reply.ok) {
      const body = await reply.json();
      throw new Error((body && body.message) || "The catalog could not be saved.");
    }
    if (status) status.textContent = "Saved. Loading the current state\u2026";
    const body = await reply.json();
    // The form stays disabled while the browser navigates.
    window.location.assign(body.location);
  }

  for (const form of root.querySelectorAll("form[data-catalog-mutation]")) {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (form.hasAttribute("data-saving")) return;
      form.setAttribute("data-saving", "true");
      const button = form.querySelector("button[type=submit], input[type=submit]");
      if (error) error.hidden = true;
      if (status) status.textContent = "Saving\u2026";
      if (button) button.disabled = true;
      try {
        await send(form);
      } catch (failure) {
        if (error) {
          error.textContent =
            (failure && failure.message) || "The request failed. Check the current state before retrying.";
          error.hidden = false;
        }
        if (status) status.textContent = "";
        if (button) button.disabled = false;
        form.removeAttribute("data-saving");
      }
    });
  }
})();
