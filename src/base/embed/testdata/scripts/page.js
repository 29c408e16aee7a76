(() => {
  const a = 1;

  // @include parts/shared.js

  go();
})();
