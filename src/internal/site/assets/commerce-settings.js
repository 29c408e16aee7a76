"use strict";
// Behaviour of the pages that load commerce-settings.js; the page works without it until it lands.
