// The file operations of the state directory: files are ours or refused,
// links are never followed, and a failure names the file and, for a full
// disk, what to do.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {

Failure IoFailure(const std::string& what);
// kWouldWidenAccess: whoever can write there could have any file exported.
Failure Untrusted(const std::string& what, const std::string& path, const std::string& why);
// "0755"
std::string Octal(mode_t mode);
// Why an entry of the state directory cannot be trusted; empty when it can.
std::string OwnershipProblem(const struct stat& st);

// Opens a regular file of ours without following a link (O_NONBLOCK, so a
// FIFO planted there cannot hang us); -1 when it does not exist.
int OpenOwn(const std::string& path, int flags, mode_t mode = 0600);
// The whole file; false when it does not exist.
bool ReadOwnFile(const std::string& path, std::string& text);
std::vector<std::string> Entries(const std::string& dir);

// Replaced whole through a temporary file and a rename; with `durable`, the
// data reaches the disk before the rename, and with `syncDir` the rename too.
void WriteAtomically(const std::string& path, const std::string& text, bool durable,
                     bool syncDir = true);
// fsync of a file that may have been written without one; false when it is gone.
bool SyncFile(const std::string& path);
void SyncDir(const std::string& dir);

// Rewrites a file of ours in place when `text` fits in one page: a write of
// one page at offset 0 is never cut by a kill, and `text` is padded with
// line breaks up to the file's size, so that no old tail stays behind.
// Larger texts are written through WriteAtomically.
void RewriteWhole(const std::string& path, std::string text);

// Small caches rewritten in place, so that a rewrite costs no new inode: a
// header line with the length and a checksum of the body tells a whole file
// from one a killed writer cut or left with an old tail. Empty means none.
enum class InPlace { Absent, Whole, Damaged };
void WriteInPlace(const std::string& path, const std::string& body);
InPlace ReadInPlace(const std::string& path, std::string& body);

}  // namespace scsitarget
}  // namespace ksso
