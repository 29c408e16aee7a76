// A disk that runs out of room, for tests of what happens when a database file cannot
// grow. While a FullDisk lives it is SQLite's default file layer in this process, so every
// connection opened meanwhile (a store's pool included) reads and writes through it; it
// passes everything on to the layer it replaced until Fill. From then on a write that would
// make a file whose name begins with the given path longer fails as the system's ENOSPC does
// (SQLite's SQLITE_FULL, "database or disk is full"), while reads, and writes within a file's
// present length, still succeed: a write-ahead log that has to grow fails, one that starts
// over at its beginning does not. Free gives the room back.
//
// One FullDisk at a time; every connection opened while it lives must be closed before it
// ends.
#pragma once

#include <string>

namespace tavermoss::base::sqlite::testing {

class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Files whose name begins with pathPrefix can no longer grow.
  void Fill(std::string pathPrefix);
  // Every file can grow again.
  void Free();
};

}  // namespace tavermoss::base::sqlite::testing
