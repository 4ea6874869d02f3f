// The backing-store property string of a LUN request, for instance
// " -h host -ti iqn -ssid uuid -sp KsPM -dtype mbr".
#pragma once

#include <string>

namespace ksso {
namespace scsitarget {

struct BackingProps {
    std::string host;          // -h
    std::string targetIqn;     // -ti
    std::string snapUuid;      // -ssid: a developer snapshot, backed by sDevSnapDir/<uuid>
    std::string path;          // -path: the snapshot's device on this host
    std::string devUuid;       // -devuuid
    std::string diskType;      // -dtype: "mbr", "raw" or "gpt"
    bool poolManaged = false;  // -sp KsPM
    bool volumeDisk = false;   // -vtype disk
};

// Every option is " -NAME VALUE" and each may appear once; a value runs to the
// next known option, so only a path may hold blanks. -ti and exactly one of
// -ssid and -path are required. Throws Failure naming what is wrong.
BackingProps ParseBackingProps(const std::string& text);

}  // namespace scsitarget
}  // namespace ksso
