#include "KSSnapSCSIServerUtils.h"

#include <utility>

namespace {

// A null-terminated array of pointers into texts; valid while texts lives.
std::vector<const char*> NullTerminated(const std::vector<std::string>& texts) {
    std::vector<const char*> list;
    list.reserve(texts.size() + 1);
    for (const std::string& t : texts)
        list.push_back(t.c_str());
    list.push_back(nullptr);
    return list;
}

}  // namespace

bool GetLocalIQNAndRefresh(KSSO::SnapInfo* snap, KSSO::KSOSUtil* osUtil,
                           std::vector<std::string> devices) {
    HostTextBuffer localIQN;
    if (!osUtil->getLocalInitiatorIQN(0, localIQN.data, &localIQN.len)) {
        snap->logText(2, "Failed to detect local host initiator.");
        return false;
    }
    const std::string iqn = localIQN.text();
    if (iqn.empty()) {
        snap->logText(2, "No iSCSI initiator found for the local host.");
        return false;
    }

    const std::vector<std::string> initiators{iqn};
    std::vector<const char*> initiatorList = NullTerminated(initiators);
    std::vector<const char*> deviceList = NullTerminated(devices);
    // What the host does with the lists is its own business; a refresh that
    // goes wrong there does not undo a finished discovery or release.
    osUtil->refreshISCSIInitiator(0, initiatorList.data(), deviceList.data());
    return true;
}

void CleanupDevices(KSSO::SnapInfo** snaps, short count, KSSO::KSOSUtil* osUtil) {
    // Only the records the teardown released still have a device to forget.
    std::vector<std::string> devices;
    for (int i = 0; i < count; ++i) {
        KSSO::SnapInfo* snap = snaps[i];
        if (snap->getSnapStatus() != KSSO::SnapDeviceReleased)
            continue;
        std::string details;
        snap->getSnapDeviceDetails(details);
        if (details.empty())
            continue;
        devices.push_back(details);
        snap->setMappedSnapDevice("");
    }
    GetLocalIQNAndRefresh(snaps[0], osUtil, std::move(devices));
}
