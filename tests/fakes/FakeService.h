// The scripted SCSI target service that the fake KsScsiSrvClient talks to.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KsScsiSrvClient.h"

namespace fakes {

struct ServiceCall {
    std::string op;  // "Initialize", "StartScsiService", "AddTarget", "DeleteTarget",
                     // "CreateLun", "DeleteLun", "MapHost", "UnmapHost", "RemapLun2Host",
                     // "ListLuns"
    KsScsiSrvClientRequest::RequestHeader header;
    std::string host, serviceName;  // Initialize
    unsigned int serviceNumber = 0;
    std::string targetIqn, alias;  // targets and LUNs
    int bstorType = 0;
    std::string props;  // CreateLun: sBstorProps
    int lunNum = 0;
    std::string initiatorIqn;        // MapHost, UnmapHost
    std::string sourceIqn, destIqn;  // RemapLun2Host
    std::string command, args;       // ListLuns
    std::string presetSerial;        // CreateLun: the serial and number the caller preset
    int presetLunNum = 0;
    const void* client = nullptr;  // which client object made the call
};

struct FakeService {
    std::vector<ServiceCall> calls;
    // Answers per operation, taken from the front; an empty queue answers success.
    std::map<std::string, std::deque<CLmError>> answers;
    // CreateLun results, taken from the front; empty: serial "SN<k>", LUN k (k = 1, 2, ...).
    std::deque<std::pair<std::string, int>> createdLuns;
    // ListLuns results, taken from the front; empty: no line.
    std::deque<std::vector<std::string>> listings;
    // When set, decides every answer (after the call was recorded).
    std::function<CLmError(const ServiceCall&)> hook;
    int clientsCreated = 0;
    int clientsDestroyed = 0;
    int lunsCreated = 0;
    // EndRequests calls: counted, answered from answers["EndRequests"], but
    // kept out of `calls` and the journal (they end every target-side call).
    int requestsEnded = 0;

    // The n-th call (0-based) of op fails with code -5 and the given text.
    void failCall(const std::string& op, int n, const std::string& text = "service refused");
    std::vector<ServiceCall> callsOf(const std::string& op) const;
    std::vector<std::string> ops() const;
};

FakeService& Service();

}  // namespace fakes
