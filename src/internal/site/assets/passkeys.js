"use strict";
// Behaviour of the pages that load passkeys.js; the page works without it until it lands.
