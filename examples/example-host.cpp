// A small host framework: it loads the installed plug-in, exports
// one hardware snapshot from this (storage) host and grants it to a mount
// host's initiator, prints where it is, and withdraws it when told to.
//
// Build against the installed package, which tells where the plug-in is (one
// command line):
//
//   g++ -std=c++17 $(pkg-config --cflags ksso)
//       -DKSSO_PLUGIN="\"$(pkg-config --variable=plugin ksso)\""
//       example-host.cpp -o example-host -ldl
//
// Run as the user the plug-in's state directory belongs to (root):
//
//   example-host DEVICE INITIATOR_IQN MOUNT_HOST_ID SERVER_HOST_ID
//
// DEVICE backs the LUN; INITIATOR_IQN is the mount host's initiator name;
// the two ids are client records of clients.ini (the server's record names
// the portal the mount host logs in to). It prints "mapped TARGET LUN", waits
// for a line on its standard input, unmaps and prints "unmapped". The plug-in
// reads its configuration from $KSSO_CONFIG_DIR (default /etc/ksso).
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include <ksso/ksso.h>

namespace {

// Copies a text with its NUL into a buffer that offers *len bytes of text
// (the plug-in's buffers hold *len + 1), and reports the text's length.
int CopyOut(const std::string& text, char* buf, short* len) {
    if (buf == nullptr || len == nullptr || text.empty() || text.size() > static_cast<size_t>(*len))
        return 1;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    *len = static_cast<short>(text.size());
    return 0;
}

// One snapshot record. The plug-in calls it from the thread that called the
// export, only during that call.
class ExampleSnap : public KSSO::SnapInfo {
public:
    ExampleSnap(std::string device, std::string initiator, int mountHost, int serverHost)
        : device_(std::move(device)),
          initiator_(std::move(initiator)),
          mountHost_(mountHost),
          serverHost_(serverHost) {}

    int volumeFlags = 0;
    std::map<int, std::string> metadata;

    int getSnapUUID(char* buf, short* len) override {
        return CopyOut("example-snapshot-1", buf, len);
    }
    bool testSnapFlag(int) override { return false; }
    int getSnapStatus() override { return status_; }
    int setSnapStatus(int code) override { return status_ = code, 0; }
    // On the storage host: the snapshot's device, which backs the LUN.
    int getMappedSnapDevice(char* buf, short* len) override { return CopyOut(device_, buf, len); }
    int setMappedSnapDevice(const char* path) override { return device_ = path ? path : "", 0; }
    int getMetadata(int key, char* buf, short* len) override {
        auto it = metadata.find(key);
        if (it == metadata.end() || buf == nullptr || len == nullptr)
            return 1;  // no such value
        if (it->second.size() + 1 > static_cast<size_t>(*len)) {
            *len = static_cast<short>(it->second.size() + 1);  // the size needed, with the NUL
            return KSSO::SM_MDT_BUFFER_TOO_SMALL;
        }
        std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
        *len = static_cast<short>(it->second.size());
        return 0;
    }
    int logText(int level, const char* text) override {
        std::fprintf(stderr, "plug-in [%d] %s\n", level, text ? text : "");
        return 0;
    }
    int logMessage(int level, const char* function, const char* format, ...) override {
        char text[2048] = "";
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format ? format : "", args);
        va_end(args);
        std::fprintf(stderr, "plug-in [%d] %s: %s\n", level, function ? function : "", text);
        return 0;
    }
    int getSnapSubNumber() override { return 0; }
    short getSnapEngineId() override { return 0; }  // neither 1 nor 53: a hardware snapshot
    int setMetadata(int key, const char* value) override {
        return metadata[key] = value ? value : "", 0;
    }
    int getValue(int id, int* value) override {
        switch (id) {
            case KSSO::GET_VALUE_VOLUME_FLAGS:
                *value = volumeFlags;
                return 0;
            case KSSO::GET_VALUE_MOUNT_HOST_ID:
                *value = mountHost_;
                return 0;
            case KSSO::GET_SCSI_SERVER_MNT_HOST_ID:
                *value = serverHost_;
                return 0;
            default:
                return 1;  // no subclient: an ordinary one
        }
    }
    int getSnapDeviceNumber() override { return 0; }
    long long getSnapId() override { return 4242; }
    bool getSnapDeviceDetails(std::string& details) override { return details.clear(), true; }
    int getClientInitiatorIQN(char* buf, int* len) override {
        if (buf == nullptr || len == nullptr || initiator_.size() + 1 > static_cast<size_t>(*len))
            return 1;
        std::memcpy(buf, initiator_.c_str(), initiator_.size() + 1);
        *len = static_cast<int>(initiator_.size());
        return 0;
    }
    int getValue64(int id, long long* value) override {
        if (id != KSSO::GET_SNAP_ACTION_FLAGS)
            return 1;
        *value = 0;  // no remap
        return 0;
    }

private:
    std::string device_, initiator_;
    int mountHost_, serverHost_, status_ = 0;
};

// The storage host's side needs none of these; a mount host's would refresh
// its initiator here.
class ExampleOSUtil : public KSSO::KSOSUtil {
public:
    int refreshISCSIInitiator(int, const char**, const char**) override { return 0; }
    bool getLocalInitiatorIQN(int, char*, short*) override { return false; }
    long long getServiceNumber() override { return 0; }
};

template <typename F>
F Resolve(void* plugin, const char* name) {
    void* symbol = dlsym(plugin, name);
    if (symbol == nullptr)
        std::fprintf(stderr, "example-host: the plug-in exports no %s\n", name);
    return reinterpret_cast<F>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DEVICE INITIATOR_IQN MOUNT_HOST_ID SERVER_HOST_ID\n",
                     argv[0]);
        return 2;
    }
    void* plugin = dlopen(KSSO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "example-host: %s\n", dlerror());
        return 1;
    }
    auto map = Resolve<decltype(&ksso_mapSnaps)>(plugin, "ksso_mapSnaps");
    auto unmap = Resolve<decltype(&ksso_unmapSnaps)>(plugin, "ksso_unmapSnaps");
    if (map == nullptr || unmap == nullptr)
        return 1;

    ExampleSnap snap(argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    ExampleOSUtil os;
    KSSO::SnapInfo* snaps[] = {&snap};
    snap.volumeFlags = KSSO::VOLUME_FLAG_TARGET_SIDE;  // this is the storage host

    if (map(snaps, 1, &os) != 0 || snap.getSnapStatus() != KSSO::SnapMapped) {
        std::fprintf(stderr, "example-host: the map failed, status %d\n", snap.getSnapStatus());
        return 1;
    }
    // "<lun>|<serial>|<initiator>": the hand-over to the mount host.
    const std::string lun = snap.metadata[KSSO::SM_MDT_SCSI_LUN_PROP];
    std::cout << "mapped " << snap.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] << " "
              << lun.substr(0, lun.find('|')) << std::endl;

    std::string line;
    std::getline(std::cin, line);
    if (unmap(snaps, 1, &os) != 0 || snap.getSnapStatus() != KSSO::SnapUnmapped) {
        std::fprintf(stderr, "example-host: the unmap failed, status %d\n", snap.getSnapStatus());
        return 1;
    }
    std::cout << "unmapped" << std::endl;
    dlclose(plugin);
    return 0;
}
