"use strict";
// Behaviour of the pages that load order-admin.js; the page works without it until it lands.
