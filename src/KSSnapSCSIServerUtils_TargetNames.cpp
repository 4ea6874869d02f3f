// iSCSI target names for the LUNs this plug-in exposes, and the GUIDs that
// make most of them unique.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "KSSnapSCSIServerUtils.h"

const char* const ScsiServerTargetIqnBase = "iqn.2026-12.com.example.scsiserver:";

namespace {

// Lower case, then '_' to '.': what every device-bearing name goes through.
void FoldName(std::string& name) {
    boost::algorithm::to_lower(name);
    boost::algorithm::replace_all(name, "_", ".");
}

}  // namespace

void GenerateGUID(std::string& guid) {
    // One generator per process, seeded once from the system's entropy source
    // on creation. A host may call from several threads, so draws are
    // serialised.
    static boost::uuids::basic_random_generator<boost::random::mt19937> generator;
    static std::mutex generatorMutex;
    boost::uuids::uuid u;
    {
        std::lock_guard<std::mutex> lock(generatorMutex);
        u = generator();
    }
    guid = boost::uuids::to_string(u);
}

void GetScsiTargetIdForDevice(const std::string& device, std::string& targetIQN) {
    static const std::string KSSCSISRV_TAGET_PREFIX = ScsiServerTargetIqnBase;
    std::string guid;
    GenerateGUID(guid);
    std::string name = KSSCSISRV_TAGET_PREFIX + guid + "." + device;
    FoldName(name);
    targetIQN = name;
}

void GetScsiTargetIdForSnapDevice(KSSO::SnapInfo* snap, std::string& targetIQN) {
    static const std::string KSSCSISRV_TAGET_PREFIX =
        std::string(ScsiServerTargetIqnBase) + "ks.snap.";
    std::string name;
    if (snap->testSnapFlag(KSSO::SNAP_FLAG_MULTI_TARGET)) {
        std::string guid;
        GenerateGUID(guid);
        int subNumber = snap->getSnapSubNumber();
        long long snapId = snap->getSnapId();
        name = KSSCSISRV_TAGET_PREFIX + guid + "." + std::to_string(snapId) + "." +
               std::to_string(subNumber);
    } else {
        // Unflagged names depend only on the id, so a later call finds the
        // target an earlier one created.
        name = KSSCSISRV_TAGET_PREFIX + std::to_string(snap->getSnapId());
    }
    FoldName(name);
    targetIQN = name;
}

void GetScsiTargetIdForDevSnap(std::string& targetIQN) {
    static const std::string KSSCSISRV_TAGET_PREFIX = ScsiServerTargetIqnBase;
    std::string guid;
    GenerateGUID(guid);
    FoldName(guid);
    boost::algorithm::replace_all(guid, "-", ".");
    targetIQN = KSSCSISRV_TAGET_PREFIX + guid;
}
