/*
 * Chooses the mapper that fits a snapshot and manages its link to the SCSI target service from
 * connection to the end of a call's requests. InitializeLunMapper picks the concrete type from the
 * subclient and the engine id and connects it only on request. Target-side operations then send
 * their work through m_scsiSrvClient, and endServiceRequests comes last, turning the service's
 * answer into one of three outcomes that decide which record statuses may stand.
 */
#include "KSSnapSCSIServerLUNMapper.h"

#include <iostream>

#include "KSClient.h"
#include "KSPlatformInfo.h"
#include "KSSnapSCSIServerHWSnapMapper.h"
#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"

namespace {

// The name the local SCSI target service answers to.
const char* const kScsiServiceName = "RAZiruda";

// Engines whose snapshots are pseudo-block devices.
bool IsPseudoBlkEngine(int engineId) {
    return engineId == 53 || engineId == 1;
}

}  // namespace

// Keeps snap as a plain pointer for logging, so the record must outlive the mapper. The service
// client stays empty until Initialize().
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

// The two steps weigh differently: a failed connection leaves m_initialized false, while a refused
// start sets it and still returns an error. The returned error alone therefore doesn't tell
// whether the mapper can be used.
CLmError KSSnapSCSIServerSnapMapper::Initialize() {
    // Stored before connecting, so after a failed connection hasServiceClient() still answers true
    // while isInitialized() answers false.
    m_scsiSrvClient = std::make_shared<KsScsiSrvClient>();

    CLmError err = m_scsiSrvClient->Initialize(m_clientHostName, kScsiServiceName, m_serviceNumber);
    if (err.IsError()) {
        m_snapInfo->logMessage(3, "KSSnapSCSIServerSnapMapper::Initialize",
                               "Failed to initialize KSScsiSrvClient with error[%s]",
                               err.AsString().c_str());
        return err;
    }

    KsScsiSrvClientRequest::StartServiceRequest start(ServiceRequestHeader());
    err = m_scsiSrvClient->StartScsiService(start);
    if (!err.IsError())
        std::cout << "Service Started!!!" << std::endl;

    // A refused start still leaves a usable connection: the operations meet
    // the service's own errors and report them per snapshot.
    m_initialized = true;

    // err still holds the start request's result here; setting m_initialized didn't clear it.
    if (err.IsError()) {
        return err.Push(
            {"KSSnapSCSIServerLUNMapper", "CLmError KSSnapSCSIServerSnapMapper::Initialize()", 20});
    }
    return CLmError::Success();
}

// Tests only that a client object exists, not that it connected.
bool KSSnapSCSIServerSnapMapper::hasServiceClient(const char* function) {
    if (m_scsiSrvClient)
        return true;
    m_snapInfo->logMessage(2, function,
                           "Refused: no SCSI target service connection (the mapper was made "
                           "without one); nothing was sent. Use a connected mapper.");
    return false;
}

KSSnapSCSIServerSnapMapper::RequestsEnd KSSnapSCSIServerSnapMapper::endServiceRequests(
    const char* function) {
    // The second test covers a client whose connection failed. After a refused start m_initialized
    // is true, so the requests are still ended.
    if (!m_scsiSrvClient || !m_initialized)
        return RequestsEnd::Ended;
    CLmError err = m_scsiSrvClient->EndRequests();
    if (!err.IsError())
        return RequestsEnd::Ended;
    // Only this code means a grant may be lost, which fails a map call. Every other error becomes
    // NotFinal, which mapping tolerates, but unmapping answers both by setting SnapUnmapped
    // records back to SnapUnmapRequested.
    if (err.Code() == KsScsiSrvClient::kRequestsNotDurable) {
        m_snapInfo->logMessage(3, function, "Failed to end the SCSI target service requests: %s",
                               err.AsString().c_str());
        return RequestsEnd::NotDurable;
    }
    m_snapInfo->logMessage(2, function,
                           "Ending the SCSI target service requests failed: %s. A revocation "
                           "of this call may not be final; its records stay marked for "
                           "unmapping.",
                           err.AsString().c_str());
    return RequestsEnd::NotFinal;
}

// Succeeds without touching the records, so they keep the status the caller set before the call.
int KSSnapSCSIServerNativeSnapMapper::discoverDevices(KSSO::SnapInfo**, int) {
    return 0;
}
int KSSnapSCSIServerNativeSnapMapper::unDiscoverDevices(KSSO::SnapInfo**, int) {
    return 0;
}

std::shared_ptr<KSSnapSCSIServerSnapMapper> InitializeLunMapper(KSSO::SnapInfo* snap,
                                                                unsigned int serviceNumber,
                                                                bool connect) {
    const int engineId = snap->getSnapEngineId();

    KSPlatformInfo platform;
    const std::string physicalMachine = platform.getPhysicalMachine();
    std::string clientHostName;
    platform.getClientHostNameMangled(physicalMachine.c_str(), clientHostName);

    // A subclient that cannot be read is simply not a developer-snapshot one.
    bool devSnap = false;
    int subclientId = -1;
    if (snap->getValue(KSSO::GET_VALUE_SUBCLINET_ID, &subclientId) == 0) {
        Subclient subclient(static_cast<unsigned long>(static_cast<long>(subclientId)));
        subclient.isDevSnapSubclient(devSnap, nullptr);
    }

    // Made on the concrete type: the base destructor is not virtual.
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    // The developer-snapshot test comes first and overrides the engine: id 53 gets the native
    // mapper when devSnap is true, otherwise the pseudo-block one. An id such as 7 without devSnap
    // falls through to the hardware mapper.
    if (devSnap) {
        mapper = std::make_shared<KSSnapSCSIServerNativeSnapMapper>(physicalMachine, clientHostName,
                                                                    serviceNumber, snap);
    } else if (IsPseudoBlkEngine(engineId)) {
        mapper = std::make_shared<KSSnapSCSIServerPseudoBlkSnapMapper>(
            physicalMachine, clientHostName, serviceNumber, snap);
    } else {
        mapper = std::make_shared<KSSnapSCSIServerHWSnapMapper>(physicalMachine, clientHostName,
                                                                serviceNumber, snap);
    }

    // Callers learn the outcome from isInitialized().
    if (connect)
        mapper->Initialize();
    return mapper;
}
