// @include parts/shared.js
run();
