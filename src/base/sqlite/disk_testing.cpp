/*
 * Puts a file layer in front of SQLite's default one. The layer forwards every call unchanged,
 * except for writes and truncations of files whose name matches a filled prefix. Each open file's
 * record is a File header followed by the lower layer's own record, in one allocation whose size
 * FullDisk gives SQLite. SQLite's callbacks find the lower layer and the full flag through one
 * process-wide Disk. FullDisk's constructor and destructor install and remove the layer. Fill and
 * Free switch the flag under its mutex while connection threads read it.
 */
#include "base/sqlite/disk_testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace tavermoss::base::sqlite::testing {
namespace {

// A file of the layer below, with the name it was opened under. The layer below's own
// file record follows this one in the same allocation.
struct File {
  // Must stay first, so that SQLite's sqlite3_file pointer can be cast to File.
  sqlite3_file base;
  // Points just past this header, into the lower layer's record set up by vfsOpen.
  sqlite3_file* real;
  const char* name;  // SQLite keeps it valid until the file is closed; null for temporary files
};

struct Disk {
  // Guards full and prefix, which connection threads read on every write. below, layer and active
  // are only touched by FullDisk's constructor and destructor.
  std::mutex mu;
  bool full = false;
  std::string prefix;
  sqlite3_vfs* below = nullptr;
  // SQLite keeps a pointer to this once it is registered, so it lives in the static Disk.
  sqlite3_vfs layer{};
  // Enforces one FullDisk at a time and lets the destructor skip undoing a constructor that gave
  // up.
  bool active = false;
};

// One shared state, because the layer's pAppData is null and every callback ignores its
// sqlite3_vfs argument.
Disk& disk() {
  static Disk d;
  return d;
}

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// True when the file may not grow now.
bool cannotGrow(const File* f) {
  // Files opened without a name are never refused room.
  if (f->name == nullptr) return false;
  Disk& d = disk();
  std::lock_guard lock(d.mu);
  // A plain prefix test on characters, so filling "/d/full.db" also covers "/d/full.db-wal" and
  // "/d/full.db-journal".
  return d.full && std::string_view(f->name).starts_with(d.prefix);
}

// Whether writing up to `end` would make the file longer than it is; a failure to learn its
// size is given back in rc.
bool grows(sqlite3_file* f, sqlite3_int64 end, int& rc) {
  sqlite3_int64 size = 0;
  rc = real(f)->pMethods->xFileSize(real(f), &size);
  // Example: in a 4096-byte file, 1024 bytes at offset 3072 end at 4096 and pass, while the same
  // write at 4096 ends at 5120 and is refused. If the size lookup fails, this returns false and
  // the code stays in rc.
  return rc == SQLITE_OK && end > size;
}

int fileClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // The size lookup happens only while the file is marked full; otherwise the write goes straight
  // through.
  if (cannotGrow(reinterpret_cast<File*>(f))) {
    int rc = SQLITE_OK;
    if (grows(f, off + n, rc)) return SQLITE_FULL;
    // A failed size lookup is returned instead of writing blind.
    if (rc != SQLITE_OK) return rc;
  }
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (cannotGrow(reinterpret_cast<File*>(f))) {
    int rc = SQLITE_OK;
    // Truncating to a larger size counts as growing; shrinking, or truncating to the same size,
    // always passes.
    if (grows(f, size, rc)) return SQLITE_FULL;
    if (rc != SQLITE_OK) return rc;
  }
  return real(f)->pMethods->xTruncate(real(f), size);
}
int fileSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int fileLock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int fileCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int fileDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int fileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); }
int fileFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// SQLite keeps a pointer to this table in every file opened through the layer, so it has static
// storage.
const sqlite3_io_methods kFileMethods = {
    .iVersion = 3,
    .xClose = fileClose,
    .xRead = fileRead,
    .xWrite = fileWrite,
    .xTruncate = fileTruncate,
    .xSync = fileSync,
    .xFileSize = fileSize,
    .xLock = fileLock,
    .xUnlock = fileUnlock,
    .xCheckReservedLock = fileCheckReservedLock,
    .xFileControl = fileControl,
    .xSectorSize = fileSectorSize,
    .xDeviceCharacteristics = fileDeviceCharacteristics,
    .xShmMap = fileShmMap,
    .xShmLock = fileShmLock,
    .xShmBarrier = fileShmBarrier,
    .xShmUnmap = fileShmUnmap,
    .xFetch = fileFetch,
    .xUnfetch = fileUnfetch,
};

sqlite3_vfs* below() { return disk().below; }

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<File*>(f);
  // SQLite allocated layer.szOsFile bytes at f, so the lower record starts right after the File
  // header.
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
  file->name = name;
  // Zeroing leaves real->pMethods null unless the lower open sets it, which the next check relies
  // on.
  std::memset(file->real, 0, static_cast<std::size_t>(below()->szOsFile));
  const int rc = below()->xOpen(below(), name, file->real, flags, outFlags);
  // SQLite closes a file whose methods are set even when its open failed.
  file->base.pMethods = file->real->pMethods != nullptr ? &kFileMethods : nullptr;
  return rc;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) { return below()->xDelete(below(), name, syncDir); }
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return below()->xAccess(below(), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return below()->xFullPathname(below(), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return below()->xDlOpen(below(), name); }
void vfsDlError(sqlite3_vfs*, int n, char* out) { below()->xDlError(below(), n, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return below()->xDlSym(below(), handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { below()->xDlClose(below(), handle); }
int vfsRandomness(sqlite3_vfs*, int n, char* out) { return below()->xRandomness(below(), n, out); }
int vfsSleep(sqlite3_vfs*, int micros) { return below()->xSleep(below(), micros); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return below()->xCurrentTime(below(), out); }
int vfsGetLastError(sqlite3_vfs*, int n, char* out) { return below()->xGetLastError(below(), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return below()->xCurrentTimeInt64(below(), out); }
int vfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return below()->xSetSystemCall(below(), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs*, const char* name) { return below()->xGetSystemCall(below(), name); }
const char* vfsNextSystemCall(sqlite3_vfs*, const char* name) { return below()->xNextSystemCall(below(), name); }

}  // namespace

// On any failure, the constructor records a test failure and returns with active still false, so
// the destructor does nothing.
FullDisk::FullDisk() {
  Disk& d = disk();
  if (d.active) {
    ADD_FAILURE() << "FullDisk: only one at a time";
    return;
  }
  // A null name asks for the current default file layer, which the layer wraps.
  d.below = sqlite3_vfs_find(nullptr);
  // The layer forwards the version-3 calls, such as xCurrentTimeInt64 and the system-call hooks,
  // so an older lower layer is refused.
  if (d.below == nullptr || d.below->iVersion < 3) {
    ADD_FAILURE() << "FullDisk: SQLite's default file layer is missing or too old";
    return;
  }
  // szOsFile makes SQLite allocate the header and the lower record together. A 24-byte header on a
  // 64-bit build plus a 120-byte lower record asks for 144 bytes per file.
  d.layer = sqlite3_vfs{
      .iVersion = 3,
      .szOsFile = static_cast<int>(sizeof(File)) + d.below->szOsFile,
      .mxPathname = d.below->mxPathname,
      .pNext = nullptr,
      .zName = "tavermoss-full-disk",
      .pAppData = nullptr,
      .xOpen = vfsOpen,
      .xDelete = vfsDelete,
      .xAccess = vfsAccess,
      .xFullPathname = vfsFullPathname,
      .xDlOpen = vfsDlOpen,
      .xDlError = vfsDlError,
      .xDlSym = vfsDlSym,
      .xDlClose = vfsDlClose,
      .xRandomness = vfsRandomness,
      .xSleep = vfsSleep,
      .xCurrentTime = vfsCurrentTime,
      .xGetLastError = vfsGetLastError,
      .xCurrentTimeInt64 = vfsCurrentTimeInt64,
      .xSetSystemCall = vfsSetSystemCall,
      .xGetSystemCall = vfsGetSystemCall,
      .xNextSystemCall = vfsNextSystemCall,
  };
  // Registering as the default affects only connections opened afterwards; ones already open keep
  // the layer they were opened with.
  if (sqlite3_vfs_register(&d.layer, 1) != SQLITE_OK) {
    ADD_FAILURE() << "FullDisk: could not register the file layer";
    return;
  }
  d.active = true;
}

// Free runs first so that no file is still refused room. The lower layer is then registered again
// as the default, so later connections go back to it directly.
FullDisk::~FullDisk() {
  Disk& d = disk();
  if (!d.active) return;
  Free();
  sqlite3_vfs_unregister(&d.layer);
  sqlite3_vfs_register(d.below, 1);
  d.active = false;
}

// Each call replaces the previous prefix, so only one path prefix is full at a time.
void FullDisk::Fill(std::string pathPrefix) {
  Disk& d = disk();
  std::lock_guard lock(d.mu);
  d.full = true;
  d.prefix = std::move(pathPrefix);
}

// Also called by the destructor before the layer is removed.
void FullDisk::Free() {
  Disk& d = disk();
  std::lock_guard lock(d.mu);
  d.full = false;
  d.prefix.clear();
}

}  // namespace tavermoss::base::sqlite::testing
