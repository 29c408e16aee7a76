"use strict";
// Behaviour of the pages that load editing-keys.js; the page works without it until it lands.
