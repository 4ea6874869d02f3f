// The mapper hierarchy, its factory, and the developer-snapshot mapper.
#pragma once

#include <memory>
#include <string>

#include "CLmError.h"
#include "KsScsiSrvClient.h"
#include "SnapInfo.h"

// The header every service request carries.
inline KsScsiSrvClientRequest::RequestHeader ServiceRequestHeader() {
    return KsScsiSrvClientRequest::RequestHeader(1, KsScsiServer::FabricType(1), 0);
}

class KSSnapSCSIServerSnapMapper {
public:
    KSSnapSCSIServerSnapMapper(const std::string& physicalMachine,
                               const std::string& clientHostName, unsigned int serviceNumber,
                               KSSO::SnapInfo* snap);

    virtual int mapLUNs(KSSO::SnapInfo** snaps, int count) = 0;
    virtual int unmapLUNs(KSSO::SnapInfo** snaps, int count) = 0;
    virtual int discoverDevices(KSSO::SnapInfo** snaps, int count) = 0;
    virtual int unDiscoverDevices(KSSO::SnapInfo** snaps, int count) = 0;
    virtual int reMapLUNs(KSSO::SnapInfo** snaps, int count) = 0;

    // Connects to the local SCSI target service and asks it to start.
    CLmError Initialize();
    bool isInitialized() const { return m_initialized; }
    // The end of the service requests of this call (KsScsiSrvClient::
    // EndRequests), with the reason logged when it failed. A connection that
    // never started made no requests: there is nothing to end.
    enum class RequestsEnd {
        Ended,
        NotFinal,    // a revocation of this call may not be final
        NotDurable,  // a record of this call could not be made durable
    };
    RequestsEnd endServiceRequests(const char* function);

protected:
    // Not virtual: a mapper is always owned by a shared pointer made on its
    // concrete type, and protected so that nothing deletes it through the base.
    ~KSSnapSCSIServerSnapMapper();

    // What the three unmap operations do not share.
    struct UnmapVariant {
        const char* function;
        const char* noClientIQNMessage;
        bool emptyTargetIsUnmapped;  // a record without a target IQN needs no service call
    };
    int unmapLUNsCommon(KSSO::SnapInfo** snaps, int count, const UnmapVariant& variant);

    // What the hardware and pseudo-block discovery do not share.
    struct DiscoverVariant {
        const char* function;
        bool loginWithPortal;  // log in (and name the portal) with host:port, else host alone
    };
    int discoverDevicesCommon(KSSO::SnapInfo** snaps, int count, const DiscoverVariant& variant);
    int unDiscoverDevicesCommon(KSSO::SnapInfo** snaps, int count, const char* function);

    // The answer of the mappers that cannot remap.
    int reMapLUNsRefused();

    // False, after logging why under function, when the mapper was made
    // without a service connection: a target-side operation has nothing to
    // send its requests through. The first step of each of them.
    bool hasServiceClient(const char* function);

    // Adds a target that cannot exist yet (its name is new) and records its
    // name on snap. 0, or -1 after logging the failure under function.
    int addNewTargetAndRecord(KSSO::SnapInfo* snap, const std::string& targetIQN,
                              const char* function);

    // The steps every map operation ends with: create the LUN in targetIQN,
    // grant it to clientIQN, write SM_MDT_SCSI_LUN_PROP and set SnapMapped on
    // snap. 0, or -1 after logging the failure under function.
    int createGrantAndRecordLun(KSSO::SnapInfo* snap, const std::string& targetIQN,
                                KsScsiServer::BStorType type, const std::string& props,
                                const std::string& clientIQN, const char* function);

    std::shared_ptr<KsScsiSrvClient> m_scsiSrvClient;
    KSSO::SnapInfo* m_snapInfo;
    std::string m_physicalMachine;
    std::string m_clientHostName;
    unsigned int m_serviceNumber;
    bool m_initialized;
};

class KSSnapSCSIServerNativeSnapMapper final : public KSSnapSCSIServerSnapMapper {
public:
    KSSnapSCSIServerNativeSnapMapper(const std::string& physicalMachine,
                                     const std::string& clientHostName, unsigned int serviceNumber,
                                     KSSO::SnapInfo* snap)
        : KSSnapSCSIServerSnapMapper(physicalMachine, clientHostName, serviceNumber, snap) {}

    int mapLUNs(KSSO::SnapInfo** snaps, int count) override;
    int unmapLUNs(KSSO::SnapInfo** snaps, int count) override;
    int discoverDevices(KSSO::SnapInfo** snaps, int count) override;
    int unDiscoverDevices(KSSO::SnapInfo** snaps, int count) override;
    int reMapLUNs(KSSO::SnapInfo** snaps, int count) override;

    // The initiator the listing names for LUN lunNum of targetIQN.
    bool findMappedIQN(std::string& lunNum, std::string& targetIQN, std::string& sourceIQN);
};

// Never returns an empty pointer.
std::shared_ptr<KSSnapSCSIServerSnapMapper> InitializeLunMapper(KSSO::SnapInfo* snap,
                                                                unsigned int serviceNumber,
                                                                bool connect);
