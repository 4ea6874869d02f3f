// A connected mapper over a scripted request, and the views of the fakes the
// map and remap tests assert on.
#pragma once

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FakeWorld.h"
#include "KSSnapSCSIServerUtils.h"

namespace maptest {

constexpr const char* kHost = "host-h";  // the mapper's client host name
constexpr const char* kClientIQN = "iqn.2026-12.com.example:mount-host";
constexpr int kMountHostId = 21;  // GET_VALUE_MOUNT_HOST_ID of the first record
constexpr int kScsiServerId = 7;  // GET_SCSI_SERVER_MNT_HOST_ID of every record
constexpr int kServiceNumber = 7;

// The mapper's own log lines (the LUN details reader logs on the record it
// reads under its own name).
inline std::vector<fakes::LogLine> LogsOf(const fakes::FakeSnapInfo& snap,
                                          const std::string& function) {
    std::vector<fakes::LogLine> out;
    for (const fakes::LogLine& l : snap.logs) {
        if (l.function == function)
            out.push_back(l);
    }
    return out;
}

// The journal entries that contain one of the given texts, log lines left out:
// the order of host and service steps across records.
inline std::vector<std::string> Steps(std::initializer_list<const char*> keep) {
    std::vector<std::string> out;
    for (const std::string& e : fakes::Journal()) {
        if (e.find(".logMessage(") != std::string::npos)
            continue;
        for (const char* k : keep) {
            if (e.find(k) != std::string::npos) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

inline void ExpectStandardHeaders() {
    for (const fakes::ServiceCall& c : fakes::Service().calls) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(c.header.version, 1);
        EXPECT_EQ(c.header.fabric, 1);
        EXPECT_EQ(c.header.reserved, 0);
    }
}

inline std::vector<std::string> TargetsAdded() {
    std::vector<std::string> out;
    for (const fakes::ServiceCall& c : fakes::Service().callsOf("AddTarget"))
        out.push_back(c.targetIqn);
    return out;
}

inline bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// One step of a map operation failed on the second of three records.
struct MapFault {
    std::string name;
    std::function<void(fakes::FakeSnapInfo& failing)> inject;
    std::vector<std::string> failingOps;  // service calls made for the failing record
    std::vector<int> failingKeys;         // metadata keys written on it
    std::function<std::string(const std::string& failingTarget)> message;  // level 2
};
inline void PrintTo(const MapFault& f, std::ostream* os) {
    *os << f.name;
}
inline std::string FaultName(const testing::TestParamInfo<MapFault>& info) {
    return info.param.name;
}

// n records named snap0 ... with UUIDs uuid-0 ... and devices /dev/snap0 ...;
// the mount host's client record names kClientIQN as its developer-snapshot
// initiator, and every record names a SCSI server client with a host name.
template <class Mapper>
class MapperTest : public fakes::FakeWorldTest {
protected:
    Mapper& connect(int n) {
        req_ = std::make_unique<fakes::Request>(n);
        for (int i = 0; i < n; ++i) {
            fakes::FakeSnapInfo& s = rec(i);
            s.uuid = "uuid-" + std::to_string(i);
            s.mappedDevice = "/dev/snap" + std::to_string(i);
            s.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = kScsiServerId;
        }
        rec(0).values[KSSO::GET_VALUE_MOUNT_HOST_ID] = kMountHostId;
        fakes::Config().clients[kMountHostId].devsnapIQN = kClientIQN;
        fakes::Config().clients[kScsiServerId].hostname = "storage-a.example";

        mapper_ = std::make_shared<Mapper>("storage-a", kHost, kServiceNumber, &rec(0));
        EXPECT_FALSE(mapper_->Initialize().IsError());
        EXPECT_TRUE(mapper_->isInitialized());
        // Only what the operation itself does is asserted.
        fakes::Service().calls.clear();
        fakes::Journal().clear();
        return *mapper_;
    }

    fakes::FakeSnapInfo& rec(int i) { return (*req_)[static_cast<size_t>(i)]; }
    KSSO::SnapInfo** snaps() { return req_->data(); }
    int count() const { return req_->size(); }

    // The first record is mapped, the failing one keeps what was written
    // before the failing step and no status, the third is never visited, and
    // nothing is undone on the service.
    void expectStopsAtTheFailingRecord(const MapFault& f, const char* function) {
        Mapper& m = connect(3);
        f.inject(rec(1));
        EXPECT_EQ(m.mapLUNs(snaps(), count()), -1);

        std::vector<std::string> ops = {"AddTarget", "CreateLun", "MapHost"};
        ops.insert(ops.end(), f.failingOps.begin(), f.failingOps.end());
        EXPECT_EQ(fakes::Service().ops(), ops);
        ExpectStandardHeaders();

        EXPECT_EQ(rec(0).statusWrites, std::vector<int>{KSSO::SnapMapped});
        EXPECT_EQ(rec(0).metadataWrites.size(), 2u);

        const std::vector<std::string> targets = TargetsAdded();
        const std::string failingTarget = targets.size() > 1 ? targets[1] : "";
        std::vector<int> keys;
        for (const auto& w : rec(1).metadataWrites) {
            keys.push_back(w.first);
            if (w.first == KSSO::SM_MDT_SCSI_TARGET_IQN) {
                EXPECT_EQ(w.second, failingTarget);
            }
        }
        EXPECT_EQ(keys, f.failingKeys);
        EXPECT_TRUE(rec(1).statusWrites.empty());
        EXPECT_TRUE(rec(2).calls.empty());

        const std::vector<fakes::LogLine> logs = LogsOf(rec(0), function);
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), (fakes::LogLine{2, function, f.message(failingTarget)}));
    }

    // A host record with no client initiator of any kind.
    void removeClientIQN() { fakes::Config().clients.erase(kMountHostId); }

private:
    std::unique_ptr<fakes::Request> req_;
    std::shared_ptr<Mapper> mapper_;
};

// A host that fills the whole buffer and writes no terminator.
inline std::function<int(char*, short*)> UnterminatedText(char fill) {
    return [fill](char* buf, short* len) {
        std::memset(buf, fill, static_cast<size_t>(*len) + 1);
        return 0;
    };
}

}  // namespace maptest
