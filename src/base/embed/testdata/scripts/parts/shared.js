// Shared; its semicolons, [brackets] and \\n stay as written.
function f(x) {
  if (x) {
    return [x];
  }


  return "a;b\\n";
}
