"use strict";
// Behaviour of the pages that load content-admin.js; the page works without it until it lands.
