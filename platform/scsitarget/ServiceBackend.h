// What the service client asks of a SCSI target service. Each implementation
// (tgt, the kernel's target) keeps the same promises: requests of concurrent
// processes are serialised through the records under sStateDir, a request
// killed at any point leaves no access that no successful request granted,
// and a revocation that answers is final. Failures are thrown as Failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/PlatformLog.h"
#include "scsitarget/core/Settings.h"

namespace ksso {
namespace scsitarget {

class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;

    virtual const os::PlatformLog& log() const = 0;

    // Empty, or what was restored, dropped or settled.
    virtual std::string startService() = 0;
    virtual void addTarget(const std::string& name, const std::string& alias) = 0;
    // Deletes our LUNs and then the target, whole only when a look shows it
    // holds nothing else; what is not ours stays, and so does the target then.
    // While another host's grant still uses the target, it is released for this
    // client and the answer is success: it goes with the last grant. Refused
    // (kBusy) while a LUN in it is being set up by another live request.
    virtual void deleteTarget(const std::string& name) = 0;
    virtual void createLun(const std::string& target, int bstorType, const std::string& props,
                           std::string& serial, int& lun) = 0;
    virtual void deleteLun(const std::string& target, int lun) = 0;
    virtual void mapHost(int lun, const std::string& target, const std::string& initiator) = 0;
    virtual void unmapHost(int lun, const std::string& target, const std::string& initiator) = 0;
    virtual void remapHost(int lun, const std::string& target, const std::string& source,
                           const std::string& destination) = 0;
    virtual std::vector<std::string> listLuns(const std::string& command,
                                              const std::string& args) = 0;
    // Ends this connection's work: what the requests wrote is made durable
    // and their revocations final. Also done on destruction, where a failure
    // can only be logged; a call should end with this to hear of it.
    virtual void finish() {}
};

// The backend registry.ini [ScsiTarget] sBackend names. Throws Failure when
// it cannot be used here (its program or its kernel interface is missing),
// saying what to install or set.
std::unique_ptr<ServiceBackend> MakeBackend(Settings settings,
                                            std::shared_ptr<const os::PlatformLog> log);

}  // namespace scsitarget
}  // namespace ksso
