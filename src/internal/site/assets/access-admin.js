"use strict";
// Behaviour of the pages that load access-admin.js; the page works without it until it lands.
