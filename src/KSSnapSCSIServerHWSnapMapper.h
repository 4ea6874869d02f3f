// The hardware-snapshot mapper.
#pragma once

#include "KSSnapSCSIServerLUNMapper.h"

// Holds no state of its own. Unmapping, discovery and its undoing go to the base's common routines
// with a function name and, for the first two, a variant, so only mapLUNs carries logic particular
// to these snapshots.
class KSSnapSCSIServerHWSnapMapper final : public KSSnapSCSIServerSnapMapper {
public:
    KSSnapSCSIServerHWSnapMapper(const std::string& physicalMachine,
                                 const std::string& clientHostName, unsigned int serviceNumber,
                                 KSSO::SnapInfo* snap)
        : KSSnapSCSIServerSnapMapper(physicalMachine, clientHostName, serviceNumber, snap) {}

    int mapLUNs(KSSO::SnapInfo** snaps, int count) override;
    int unmapLUNs(KSSO::SnapInfo** snaps, int count) override;
    int discoverDevices(KSSO::SnapInfo** snaps, int count) override;
    int unDiscoverDevices(KSSO::SnapInfo** snaps, int count) override;
    int reMapLUNs(KSSO::SnapInfo** snaps, int count) override;
};
