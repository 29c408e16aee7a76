"use strict";
// Every passkey ceremony of the account pages: the page marks its card with the mode, the
// script asks the server to begin, lets the browser's authenticator answer, and sends the
// answer back. Secrets handed to people travel in the URL fragment and leave the address
// bar before anything is sent.
(function () {
  var modes = ["data-passkey-security", "data-passkey-bootstrap", "data-passkey-login",
               "data-passkey-recovery", "data-passkey-assisted"];
  var root = document.querySelector(modes.map(function (m) { return "[" + m + "]"; }).join(","));
  if (!root) return;

  var mode = "security";
  if (root.hasAttribute("data-passkey-bootstrap")) mode = "bootstrap";
  else if (root.hasAttribute("data-passkey-login")) mode = "login";
  else if (root.hasAttribute("data-passkey-recovery")) mode = "recovery";
  else if (root.hasAttribute("data-passkey-assisted")) mode = "assisted";

  var form = root.querySelector("[data-passkey-form]");
  var statusElement = root.querySelector("[data-passkey-status]");
  var errorElement = root.querySelector("[data-passkey-error]");
  var token = root.getAttribute("data-csrf-token") || "";
  var nextURL = root.getAttribute("data-next-url") || "";

  var endpoints = {
    security: ["/account/passkeys/enrollment/begin", "/account/passkeys/enrollment/finish"],
    bootstrap: ["/account/passkeys/enroll/begin", "/account/passkeys/enroll/finish"],
    login: ["/login/passkey/begin", "/login/passkey/finish"],
    recovery: ["/recover/passkey/begin", "/recover/passkey/finish"],
    assisted: ["/recover/assisted/begin", "/recover/assisted/finish"]
  };
  var failures = {
    assisted: "Reviewed account recovery could not be completed. Reload the original recovery link to retry while it remains valid.",
    recovery: "Account recovery could not be completed. Reload this page to retry while the restricted recovery grant remains valid.",
    bootstrap: "The one-time enrollment could not be completed. Ask the local operator for a recovery link.",
    login: "The passkey sign-in was not accepted. Please try again.",
    security: "The passkey could not be added. Please try again."
  };

  function setStatus(text) {
    if (statusElement) statusElement.textContent = text;
  }

  function showError(text) {
    if (errorElement) {
      errorElement.textContent = text;
      errorElement.hidden = false;
    }
    setStatus("");
  }

  function hideForm() {
    if (form) form.hidden = true;
  }

  // Base64URL without padding, both ways.
  function toBytes(text) {
    var b64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    var raw = atob(b64);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function toText(buffer) {
    var bytes = new Uint8Array(buffer);
    var raw = "";
    for (var i = 0; i < bytes.length; i++) raw += String.fromCharCode(bytes[i]);
    return btoa(raw).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // The secret of a link: taken from the fragment, which then leaves the address bar.
  var secret = "";
  if (mode === "bootstrap" || mode === "assisted") {
    var fragment = window.location.hash.replace(/^#/, "");
    secret = new URLSearchParams(fragment).get("token") || "";
    history.replaceState(null, "", window.location.pathname + window.location.search);
    if (secret.length < 32 || secret.length > 256) {
      showError(mode === "assisted"
        ? "This reviewed recovery link is missing or invalid. Ask a Ferrolin owner for a new link."
        : "This enrollment link is missing or invalid. Ask the local operator for a new link.");
      hideForm();
      return;
    }
  }

  if (!window.PublicKeyCredential || !navigator.credentials) {
    showError("This browser cannot create a passkey. Use a current browser or another device.");
    hideForm();
    return;
  }
  if (!form) return;

  function field(name) {
    var input = form.elements.namedItem(name);
    return input ? input.value : "";
  }

  function post(url, body) {
    return fetch(url, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Accept": "application/json", "Content-Type": "application/json", "X-CSRF-Token": token },
      body: JSON.stringify(body)
    }).then(function (response) {
      if (!response.ok) throw new Error("request failed with status " + response.status);
      return response;
    });
  }

  function creationOptions(options) {
    options.challenge = toBytes(options.challenge);
    options.user.id = toBytes(options.user.id);
    (options.excludeCredentials || []).forEach(function (c) { c.id = toBytes(c.id); });
    return options;
  }

  function requestOptions(options) {
    options.challenge = toBytes(options.challenge);
    (options.allowCredentials || []).forEach(function (c) { c.id = toBytes(c.id); });
    return options;
  }

  function credentialJSON(credential) {
    var response = credential.response;
    var out = {
      id: credential.id,
      rawId: toText(credential.rawId),
      type: credential.type,
      authenticatorAttachment: credential.authenticatorAttachment || null,
      clientExtensionResults: credential.getClientExtensionResults ? credential.getClientExtensionResults() : {},
      response: { clientDataJSON: toText(response.clientDataJSON) }
    };
    if (response.attestationObject) {
      out.response.attestationObject = toText(response.attestationObject);
      if (typeof response.getTransports === "function") out.response.transports = response.getTransports();
    } else {
      out.response.authenticatorData = toText(response.authenticatorData);
      out.response.signature = toText(response.signature);
      out.response.userHandle = response.userHandle ? toText(response.userHandle) : null;
    }
    return out;
  }

  function showCodes(reply) {
    var codes = reply && reply.recovery_codes;
    var valid = Array.isArray(codes) && codes.length >= 5 && codes.length <= 20 && codes.every(function (c) {
      return typeof c === "string" && c.length >= 20 && c.length <= 64;
    });
    if (!valid) throw new Error("the reply holds no recovery codes");
    var list = root.querySelector("[data-recovery-codes]");
    codes.forEach(function (code) {
      var item = document.createElement("li");
      var element = document.createElement("code");
      element.textContent = code;
      item.appendChild(element);
      list.appendChild(item);
    });
    hideForm();
    root.querySelector("[data-recovery-result]").hidden = false;
    setStatus(mode === "assisted"
      ? "Reviewed recovery complete. Save every replacement code before returning to sign in."
      : "Recovery complete. Save every replacement code before returning to sign in.");
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    if (errorElement) errorElement.hidden = true;
    if (mode === "assisted" && field("password") !== field("password_confirmation")) {
      showError("The new passwords do not match.");
      return;
    }
    var button = form.querySelector("button[type=submit], button:not([type])");
    setStatus("Waiting for your authenticator\u2026");
    if (button) button.disabled = true;

    var begin = {};
    if (mode !== "login") begin.label = field("label");
    if (mode === "bootstrap") begin.enrollment_token = secret;
    if (mode === "assisted") begin.grant_token = secret;

    var ceremonyToken = "";
    post(endpoints[mode][0], begin)
      .then(function (response) { return response.json(); })
      .then(function (reply) {
        ceremonyToken = reply.ceremony_token;
        if (mode === "login") return navigator.credentials.get({ publicKey: requestOptions(reply.public_key) });
        return navigator.credentials.create({ publicKey: creationOptions(reply.public_key) });
      })
      .then(function (credential) {
        if (!credential) throw new Error("no credential");
        var finish = { ceremony_token: ceremonyToken, credential: credentialJSON(credential) };
        if (mode === "assisted") {
          finish.grant_token = secret;
          finish.password = field("password");
          finish.password_confirmation = field("password_confirmation");
        }
        return post(endpoints[mode][1], finish);
      })
      .then(function (response) {
        if (mode === "recovery" || mode === "assisted") {
          return response.json().then(showCodes);
        }
        if (mode === "bootstrap") {
          setStatus("Passkey created. Opening administration\u2026");
          window.location.assign("/admin/");
        } else if (mode === "login") {
          setStatus("Passkey accepted. Opening your account\u2026");
          window.location.assign(nextURL === "/join/" ? "/join/" : "/account/");
        } else {
          setStatus("Passkey added. Reloading security details\u2026");
          window.location.reload();
        }
      })
      .catch(function (err) {
        var text = failures[mode];
        if (mode === "security" && err && err.name === "NotAllowedError") {
          text = "Passkey creation was cancelled or timed out.";
        }
        showError(text);
        if (button) button.disabled = false;
      });
  });
})();
