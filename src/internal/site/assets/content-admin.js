"use strict";
// The publication controls of the content editor: each transition form becomes one JSON
// call of the transition endpoint, and the page reloads to show the new state. Loaded
// deferred, so the document is parsed when this runs.
(function () {
  const root = document.querySelector("[data-content-publishing]");
  if (!root) return;
  const status = root.querySelector("[data-content-status]");
  const error = root.querySelector("[data-content-error]");

  function showError(message) {
    if (error) {
      error.textContent = message || "The request failed. Check the current state before retrying.";
      error.hidden = false;
    }
    if (status) status.textContent = "";
  }

  async function send(form) {
    const body = {
      content_id: form.elements.namedItem("content_id").value,
      revision: Number(form.elements.namedItem("revision").value),
      state: form.elements.namedItem("state").value,
    };
    const response = await fetch("/admin/content/transition", {
      method: "POST",
      credentials: "same-origin",
      headers: {
        Accept: "application/json",
        "Content-Type": "application/json",
        "X-CSRF-Token": root.getAttribute("data-csrf-token") || "",
      },
      body: JSON.stringify(body),
    });
    if (response.status < 200 || response.status > 299) {
      const reply = await response.json();
      throw new Error((reply && reply.message) || "The publication could not be saved.");
    }
  }

  for (const form of root.querySelectorAll("form[data-content-transition]")) {
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      // One call per click: a second submit while the first is under way is ignored.
      if (form.hasAttribute("data-saving")) return;
      form.setAttribute("data-saving", "");
      const button = form.querySelector("button[type=submit], button:not([type])");
      if (error) error.hidden = true;
      if (status) status.textContent = "Saving…";
      if (button) button.disabled = true;
      try {
        await send(form);
        if (status) status.textContent = "Saved. Loading the current state…";
        window.location.reload();
      } catch (failure) {
        showError(failure && failure.message);
        if (button) button.disabled = false;
        form.removeAttribute("data-saving");
      }
    });
  }
})();
