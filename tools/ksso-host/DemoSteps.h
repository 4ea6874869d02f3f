// The demo's steps after the set-up, in the order the story tells them. The
// steps that talk to the plug-in run in child processes (ChildProcess.h) and
// answer their exit status, so that the clean-up in the parent happens
// whatever becomes of them.
#pragma once

#include <string>

#include "DemoWorld.h"

namespace ksso {
namespace harness {

// Steps 4 to 6: the record, the storage host's map, and who reaches the LUN.
int StorageHostMap(Demo& d);
// Step 7 where this machine's own kernel initiator plays the mount host.
int LocalMountHostMap(Demo& d);
// Step 7 and the mount host's half of step 8 in a QEMU guest, narrated as the
// guest reports on its console; in this process, since it only watches.
enum class GuestOutcome { Done, Failed, Skipped, Interrupted };
GuestOutcome GuestMountHost(Demo& d);
// Step 7 when nobody can play the mount host here.
void SayMountHostSkipped(Demo& d, const std::string& why);
// Steps 8 and 9: the unmaps, and proof that nobody reaches the LUN any more.
int Unmaps(Demo& d);

// Step 8's title when the mount host lets go first.
constexpr const char* kUnmapBothTitle = "unmap: the mount host first, then the storage host";

}  // namespace harness
}  // namespace ksso
