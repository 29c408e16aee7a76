"use strict";
// Behaviour of the pages that load invitations.js; the page works without it until it lands.
