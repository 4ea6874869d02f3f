// iSCSI target names for the LUNs this plug-in exposes, and the GUIDs that
// make most of them unique.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include <unistd.h>

#include "KSSnapSCSIServerUtils.h"

const char* const ScsiServerTargetIqnBase = "iqn.2026-12.com.example.scsiserver:";

namespace {

// Lower case, then '_' to '.': what every device-bearing name goes through.
void FoldName(std::string& name) {
    boost::algorithm::to_lower(name);
    boost::algorithm::replace_all(name, "_", ".");
}

// The process's one GUID generator, seeded from the system's entropy source.
// A host may call from several threads, so draws are serialised. A child made
// by fork() (or a bare clone) inherits the engine's state and would draw the
// parent's next GUIDs, naming the same targets: a draw in a process other than
// the one that seeded reseeds first. Checked here rather than in a fork
// handler: this also sees a bare clone, the reseed runs in an ordinary call
// and not in the restricted moment after fork, and there is no handler to
// unregister when the plug-in is unloaded.
class GuidGenerator {
public:
    boost::uuids::uuid draw() {
        std::lock_guard<std::mutex> lock(mutex_);
        const pid_t pid = ::getpid();
        if (pid != seededBy_) {
            generator_ = Generator();
            seededBy_ = pid;
        }
        return generator_();
    }

private:
    using Generator = boost::uuids::basic_random_generator<boost::random::mt19937>;
    std::mutex mutex_;
    Generator generator_;
    pid_t seededBy_ = ::getpid();
};

}  // namespace

void GenerateGUID(std::string& guid) {
    static GuidGenerator generator;
    guid = boost::uuids::to_string(generator.draw());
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
