#include "KSSnapSCSIServerLUNMapper.h"

// Only developer snapshots have a grant that can move between initiators; the
// other mappers answer remap requests with this and touch nothing.
int KSSnapSCSIServerSnapMapper::reMapLUNsRefused() {
    m_snapInfo->logMessage(2, "reMapLUNs", "Remap is only supported for Developer Snapshots.");
    return -1;
}
