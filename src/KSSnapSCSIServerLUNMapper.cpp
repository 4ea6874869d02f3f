#include "KSSnapSCSIServerLUNMapper.h"

#include "KSSnapSCSIServerHWSnapMapper.h"
#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"

// TODO(issue 2)
KSSnapSCSIServerSnapMapper::KSSnapSCSIServerSnapMapper(const std::string& physicalMachine,
                                                       const std::string& clientHostName,
                                                       unsigned int serviceNumber,
                                                       KSSO::SnapInfo* snap)
    : m_snapInfo(snap),
      m_physicalMachine(physicalMachine),
      m_clientHostName(clientHostName),
      m_serviceNumber(serviceNumber),
      m_initialized(false) {}

KSSnapSCSIServerSnapMapper::~KSSnapSCSIServerSnapMapper() = default;

CLmError KSSnapSCSIServerSnapMapper::Initialize() {
    return CLmError(-1, "not built");
}

int KSSnapSCSIServerNativeSnapMapper::discoverDevices(KSSO::SnapInfo**, int) {
    return 0;
}
int KSSnapSCSIServerNativeSnapMapper::unDiscoverDevices(KSSO::SnapInfo**, int) {
    return 0;
}

std::shared_ptr<KSSnapSCSIServerSnapMapper> InitializeLunMapper(KSSO::SnapInfo* snap,
                                                                unsigned int serviceNumber, bool) {
    return std::make_shared<KSSnapSCSIServerHWSnapMapper>("", "", serviceNumber, snap);
}
