// A small world for the mapper operations: records whose client IQN and SCSI
// server host resolve, connected or unconnected mappers, and a view of the
// journal reduced to the steps an operation owns.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "KSSnapSCSIServerHWSnapMapper.h"
#include "KSSnapSCSIServerLUNMapper.h"
#include "KSSnapSCSIServerPseudoBlkSnapMapper.h"
#include "KSSnapSCSIServerUtils.h"

namespace mapper_test {

constexpr int kMountHostId = 21;
constexpr int kServerHostId = 7;
inline const std::string kClientIQN = "iqn.2026-12.com.example:mount-host";
inline const std::string kHostName = "storage-a-mangled";    // the mapper's client host name
inline const std::string kServerHost = "storage-a.example";  // the SCSI server's network name
inline const std::string kRefused = "Err[service refused]";

// Every record names the mount host and the SCSI server host; the mount
// host's properties give the client IQN, the server's its host name and port.
inline void WireHosts(fakes::Request& req) {
    for (int i = 0; i < req.size(); ++i) {
        req[i].values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
        req[i].values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = kServerHostId;
        req[i].snapId = 100 + i;
    }
    fakes::Config().clients[kMountHostId].devsnapIQN = kClientIQN;
    fakes::Config().clients[kServerHostId].hostname = kServerHost;
}

inline void SetStatus(fakes::Request& req, int status) {
    for (int i = 0; i < req.size(); ++i)
        req[i].status = status;
}

inline std::vector<int> Statuses(fakes::Request& req) {
    std::vector<int> out;
    for (int i = 0; i < req.size(); ++i)
        out.push_back(req[i].status);
    return out;
}

// The metadata a target-side map leaves for the unmap and the mount host.
inline void GiveLun(fakes::FakeSnapInfo& snap, const std::string& target,
                    const std::string& lunProps) {
    snap.metadata[KSSO::SM_MDT_SCSI_TARGET_IQN] = target;
    snap.metadata[KSSO::SM_MDT_SCSI_LUN_PROP] = lunProps;
}

// The name the hardware mapper gives the target of an unflagged record.
inline std::string SnapDeviceTarget(long long snapId) {
    return std::string(ScsiServerTargetIqnBase) + "ks.snap." + std::to_string(snapId);
}

enum class Kind { Native, Hardware, PseudoBlock };

inline const char* ClassName(Kind kind) {
    switch (kind) {
        case Kind::Native:
            return "KSSnapSCSIServerNativeSnapMapper";
        case Kind::Hardware:
            return "KSSnapSCSIServerHWSnapMapper";
        case Kind::PseudoBlock:
            return "KSSnapSCSIServerPseudoBlkSnapMapper";
    }
    return "";
}

// gtest shows a mapper kind by its class name, in the parameter of a test's
// name and in failure messages, rather than as the enum's bytes.
inline void PrintTo(Kind kind, std::ostream* os) {
    *os << ClassName(kind);
}

inline std::string PrintKind(const testing::TestParamInfo<Kind>& info) {
    return ClassName(info.param);
}

// A mapper as the entry points make it: on the target side connected to the
// service, whose connection and start are then forgotten by the fakes.
inline std::shared_ptr<KSSnapSCSIServerSnapMapper> MakeMapper(Kind kind, KSSO::SnapInfo* first,
                                                              bool connect) {
    std::shared_ptr<KSSnapSCSIServerSnapMapper> mapper;
    switch (kind) {
        case Kind::Native:
            mapper = std::make_shared<KSSnapSCSIServerNativeSnapMapper>("storage-a", kHostName, 7,
                                                                        first);
            break;
        case Kind::Hardware:
            mapper =
                std::make_shared<KSSnapSCSIServerHWSnapMapper>("storage-a", kHostName, 7, first);
            break;
        case Kind::PseudoBlock:
            mapper = std::make_shared<KSSnapSCSIServerPseudoBlkSnapMapper>("storage-a", kHostName,
                                                                           7, first);
            break;
    }
    if (connect) {
        mapper->Initialize();
        fakes::Service().calls.clear();
        fakes::Journal().clear();
    }
    return mapper;
}

// The messages of one function, without those of the readers it calls.
inline std::vector<fakes::LogLine> LogsOf(const fakes::FakeSnapInfo& snap,
                                          const std::string& function) {
    std::vector<fakes::LogLine> out;
    for (const fakes::LogLine& l : snap.logs) {
        if (l.function == function)
            out.push_back(l);
    }
    return out;
}

// The journal entry of a message logged through the first record.
inline std::string Log(int level, const std::string& function, const std::string& text) {
    return "snap0.logMessage(" + std::to_string(level) + "," + function + "," + text + ")";
}

// The journal without the configuration, the record reads owned by the LUN
// details reader and the target namer, and messages of other functions.
inline std::vector<std::string> Steps(const std::string& function) {
    static const char* const kRecordSteps[] = {".setMetadata(", ".setSnapStatus(",
                                               ".getMappedSnapDevice", ".setMappedSnapDevice(",
                                               ".getSnapDeviceDetails"};
    std::vector<std::string> out;
    for (const std::string& e : fakes::Journal()) {
        if (e == "svc.new" || e == "svc.delete")
            continue;  // the service client's life is the mapper's
        bool keep = e.rfind("svc.", 0) == 0 || e.rfind("ini.", 0) == 0 ||
                    e.rfind("sleep(", 0) == 0 ||
                    (e.find(".logMessage(") != std::string::npos &&
                     e.find("," + function + ",") != std::string::npos);
        for (const char* step : kRecordSteps)
            keep = keep || e.find(step) != std::string::npos;
        if (keep)
            out.push_back(e);
    }
    return out;
}

inline void ExpectStandardHeaders() {
    for (const fakes::ServiceCall& c : fakes::Service().calls) {
        EXPECT_EQ(c.header.version, 1) << c.op;
        EXPECT_EQ(c.header.fabric, KsScsiServer::FabricIscsi) << c.op;
        EXPECT_EQ(c.header.reserved, 0) << c.op;
    }
}

}  // namespace mapper_test
