"use strict";
// Behaviour of the pages that load catalog-admin.js; the page works without it until it lands.
