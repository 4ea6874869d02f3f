// TODO(issue 6): the tgt-backed service client.
#include "KsScsiSrvClient.h"

namespace {
// Gives the service calls below one common answer, code -1 with this text, whatever their
// arguments.
CLmError NotBuilt() {
    return CLmError(-1, "the SCSI target backend is not built yet");
}
}  // namespace

// Empty, but it must be defined before the constructor, since `new Impl` needs a complete type.
struct KsScsiSrvClient::Impl {};
KsScsiSrvClient::KsScsiSrvClient() : impl_(new Impl) {}
KsScsiSrvClient::~KsScsiSrvClient() = default;
// The arguments are ignored and nothing is stored, so calling this first does not change what
// later calls return.
CLmError KsScsiSrvClient::Initialize(const std::string&, const std::string&, unsigned int) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::StartScsiService(const KsScsiSrvClientRequest::StartServiceRequest&) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::AddTarget(const KsScsiSrvClientRequest::CreateTargetRequest&) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::DeleteTarget(const KsScsiSrvClientRequest::DeleteTargetRequest&) {
    return NotBuilt();
}
// Neither output argument is written: the string and the int keep the caller's values.
CLmError KsScsiSrvClient::CreateLun(KsScsiSrvClientRequest::CreateLunRequest&, std::string&, int&) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::DeleteLun(const KsScsiSrvClientRequest::DeleteLunRequest&) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::MapHost(const KsScsiSrvClientRequest::MapHostRequest&) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::UnmapHost(const KsScsiSrvClientRequest::MapHostRequest&) {
    return NotBuilt();
}
CLmError KsScsiSrvClient::RemapLun2Host(const KsScsiSrvClientRequest::RemapHostRequest&) {
    return NotBuilt();
}
// The vector is left as passed, so an empty one does not mean that there are no LUNs; check the
// returned error.
CLmError KsScsiSrvClient::ListLuns(const std::string&, const std::string&,
                                   std::vector<std::string>&) {
    return NotBuilt();
}
