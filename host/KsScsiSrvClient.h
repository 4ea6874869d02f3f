// The SCSI target service client library: requests and the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CLmError.h"

namespace KsScsiServer {
enum FabricType : int { FabricNone = 0, FabricIscsi = 1 };
enum BStorType : int { BStorNone = 0, BStorHwSnap = 2, BStorDevSnap = 3, BStorPseudoBlkSnap = 4 };
}  // namespace KsScsiServer

namespace KsScsiSrvClientRequest {

struct RequestHeader {
    RequestHeader() = default;
    RequestHeader(int v, KsScsiServer::FabricType f, long long r)
        : version(v), fabric(f), reserved(r) {}
    int version = 1;
    KsScsiServer::FabricType fabric = KsScsiServer::FabricIscsi;
    long long reserved = 0;
};

struct StartServiceRequest {
    explicit StartServiceRequest(const RequestHeader& h) : header(h) {}
    RequestHeader header;
};

struct CreateTargetRequest {
    CreateTargetRequest(const RequestHeader& h, std::string iqn, std::string alias)
        : header(h), targetIqn(std::move(iqn)), targetAlias(std::move(alias)) {}
    RequestHeader header;
    std::string targetIqn;
    std::string targetAlias;  // always ""
};

struct DeleteTargetRequest {
    DeleteTargetRequest(const RequestHeader& h, std::string iqn)
        : header(h), targetIqn(std::move(iqn)) {}
    RequestHeader header;
    std::string targetIqn;
};

struct CreateLunRequest {
    CreateLunRequest(const RequestHeader& h, std::string iqn, KsScsiServer::BStorType type,
                     std::string props)
        : header(h), targetIqn(std::move(iqn)), bstorType(type), sBstorProps(std::move(props)) {}
    RequestHeader header;
    long long reserved = 0;  // not interpreted
    std::string targetIqn;
    KsScsiServer::BStorType bstorType;
    std::string sBstorProps;
};

struct DeleteLunRequest {
    DeleteLunRequest(const RequestHeader& h, int lun, std::string iqn)
        : header(h), lunNum(lun), targetIqn(std::move(iqn)) {}
    RequestHeader header;
    int lunNum;
    std::string targetIqn;
};

struct MapHostRequest {
    MapHostRequest(const RequestHeader& h, int lun, std::string iqn, std::string initiator)
        : header(h), lunNum(lun), targetIqn(std::move(iqn)), initiatorIqn(std::move(initiator)) {}
    RequestHeader header;
    int lunNum;
    std::string targetIqn;
    std::string initiatorIqn;
};

struct RemapHostRequest {
    RemapHostRequest(const RequestHeader& h, int lun, std::string iqn, std::string source,
                     std::string destination)
        : header(h),
          lunNum(lun),
          targetIqn(std::move(iqn)),
          sourceIqn(std::move(source)),
          destinationIqn(std::move(destination)) {}
    RequestHeader header;
    int lunNum;
    std::string targetIqn;
    std::string sourceIqn;
    std::string destinationIqn;
};

}  // namespace KsScsiSrvClientRequest

class KsScsiSrvClient {
public:
    KsScsiSrvClient();
    ~KsScsiSrvClient();
    KsScsiSrvClient(const KsScsiSrvClient&) = delete;
    KsScsiSrvClient& operator=(const KsScsiSrvClient&) = delete;

    CLmError Initialize(const std::string& clientHostName, const std::string& serviceName,
                        unsigned int serviceNumber);
    CLmError StartScsiService(const KsScsiSrvClientRequest::StartServiceRequest& req);
    CLmError AddTarget(const KsScsiSrvClientRequest::CreateTargetRequest& req);
    CLmError DeleteTarget(const KsScsiSrvClientRequest::DeleteTargetRequest& req);
    // Fills the new LUN's serial and number.
    CLmError CreateLun(KsScsiSrvClientRequest::CreateLunRequest& req, std::string& serial,
                       int& lunNum);
    CLmError DeleteLun(const KsScsiSrvClientRequest::DeleteLunRequest& req);
    CLmError MapHost(const KsScsiSrvClientRequest::MapHostRequest& req);
    CLmError UnmapHost(const KsScsiSrvClientRequest::MapHostRequest& req);
    CLmError RemapLun2Host(const KsScsiSrvClientRequest::RemapHostRequest& req);
    // command "llt", args " -h <host> -llt -ti <iqn>"; one line per LUN and grant.
    CLmError ListLuns(const std::string& command, const std::string& args,
                      std::vector<std::string>& lines);
    // Ends the work of this connection: the records of its requests are made
    // durable and its revocations final. Done on destruction as well, where a
    // failure can only be logged. A connection that never started has
    // nothing to end and answers success. kRequestsNotDurable: what the
    // requests wrote could not be made durable (a machine crash may undo
    // it); any other failure: a revocation may not be final.
    CLmError EndRequests();
    static constexpr int kRequestsNotDurable = -28;  // -ENOSPC

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
