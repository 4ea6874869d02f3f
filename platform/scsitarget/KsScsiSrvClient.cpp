// The service client over tgt. Every request answers a CLmError; nothing
// thrown inside the backend gets out. A failed request is also told to the
// platform log once, with its cause: at warning when it was refused (it
// would have widened access, or the target is not ours), at error otherwise.
#include "KsScsiSrvClient.h"

#include <functional>
#include <memory>

#include "config/ProblemReport.h"
#include "os/Cancellation.h"
#include "os/PlatformLog.h"
#include "scsitarget/ServiceBackend.h"
#include "scsitarget/core/Failure.h"
#include "scsitarget/core/Settings.h"

using ksso::scsitarget::Failure;
using ksso::scsitarget::ServiceBackend;

namespace {

constexpr const char* kServiceName = "RAZiruda";

bool IsRefusal(int code) {
    return code == ksso::scsitarget::kWouldWidenAccess || code == ksso::scsitarget::kNotManaged;
}

}  // namespace

struct KsScsiSrvClient::Impl {
    std::string clientHostName;
    std::shared_ptr<const ksso::os::PlatformLog> log;
    std::unique_ptr<ServiceBackend> backend;
    // Why the last service start failed, until a later request's failure
    // has carried it: the host framework does not report a failed start,
    // and what went wrong there (tgtd not answering, a misconfigured
    // sTgtdCommand, a restore problem) is often why that request fails.
    std::string startFailure;
    std::string lastFailure;  // the last failure's cause, without the request's name

    // Made from registry.ini [Log] when Initialize did not get that far.
    const ksso::os::PlatformLog& logger() {
        if (!log)
            log = std::make_shared<const ksso::os::PlatformLog>(ksso::config::LoadLogSettings(),
                                                                "tgt");
        return *log;
    }

    CLmError failed(const std::string& request, int code, std::string text) {
        if (!startFailure.empty()) {
            text += "; the service start had failed: " + startFailure;
            startFailure.clear();
        }
        lastFailure = text;
        logger().write(IsRefusal(code) ? ksso::os::LogLevel::Warning : ksso::os::LogLevel::Error,
                       request + (IsRefusal(code) ? " refused: " : " failed: ") + text);
        return CLmError(code, request + ": " + text);
    }

    // Runs one request: the backend's answer, or its failure as a CLmError.
    KSSO_LETS_CANCELLATION_THROUGH CLmError run(const std::string& request,
                                                const std::function<CLmError()>& body) {
        try {
            if (!backend)
                return failed(request, ksso::scsitarget::kNotInitialized,
                              "the client is not connected (Initialize has not succeeded); "
                              "nothing was done");
            return body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const Failure& f) {
            return failed(request, f.code(), f.what());
        } catch (const std::exception& e) {
            return failed(request, ksso::scsitarget::kIoError,
                          std::string("unexpected failure: ") + e.what());
        } catch (...) {
            return failed(request, ksso::scsitarget::kIoError, "unexpected failure");
        }
    }
};

KsScsiSrvClient::KsScsiSrvClient() : impl_(new Impl) {}
KsScsiSrvClient::~KsScsiSrvClient() = default;

KSSO_LETS_CANCELLATION_THROUGH CLmError KsScsiSrvClient::Initialize(
    const std::string& clientHostName, const std::string& serviceName, unsigned int) {
    const std::string request = "Initialize";
    try {
        impl_->backend.reset();
        impl_->log.reset();
        impl_->startFailure.clear();
        if (serviceName != kServiceName)
            return impl_->failed(request, ksso::scsitarget::kInvalidRequest,
                                 "unknown service " + ksso::scsitarget::Shown(serviceName) +
                                     "; this client serves \"" + kServiceName +
                                     "\"; not connected");
        ksso::scsitarget::Settings settings = ksso::scsitarget::LoadSettings();
        impl_->log = std::make_shared<const ksso::os::PlatformLog>(settings.log, "tgt");
        impl_->backend = ksso::scsitarget::MakeBackend(std::move(settings), impl_->log);
        impl_->clientHostName = clientHostName;
        return CLmError::Success();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Failure& f) {
        return impl_->failed(request, f.code(), std::string(f.what()) + "; not connected");
    } catch (const std::exception& e) {
        return impl_->failed(request, ksso::scsitarget::kIoError,
                             std::string("unexpected failure: ") + e.what() + "; not connected");
    } catch (...) {
        return impl_->failed(request, ksso::scsitarget::kIoError,
                             "unexpected failure; not connected");
    }
}

// A failed start is remembered for the next failing request of this client;
// a later successful start forgets it.
CLmError KsScsiSrvClient::StartScsiService(const KsScsiSrvClientRequest::StartServiceRequest&) {
    impl_->startFailure.clear();
    const bool connected = impl_->backend != nullptr;
    CLmError e = impl_->run("StartScsiService", [&] {
        std::string note = impl_->backend->startService();
        return note.empty() ? CLmError::Success() : CLmError(0, note);
    });
    if (e.IsError() && connected)
        impl_->startFailure = impl_->lastFailure;
    return e;
}

CLmError KsScsiSrvClient::AddTarget(const KsScsiSrvClientRequest::CreateTargetRequest& req) {
    return impl_->run("AddTarget", [&] {
        impl_->backend->addTarget(req.targetIqn, req.targetAlias);
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::DeleteTarget(const KsScsiSrvClientRequest::DeleteTargetRequest& req) {
    return impl_->run("DeleteTarget", [&] {
        impl_->backend->deleteTarget(req.targetIqn);
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::CreateLun(KsScsiSrvClientRequest::CreateLunRequest& req,
                                    std::string& serial, int& lunNum) {
    return impl_->run("CreateLun", [&] {
        impl_->backend->createLun(req.targetIqn, req.bstorType, req.sBstorProps, serial, lunNum);
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::DeleteLun(const KsScsiSrvClientRequest::DeleteLunRequest& req) {
    return impl_->run("DeleteLun", [&] {
        impl_->backend->deleteLun(req.targetIqn, req.lunNum);
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::MapHost(const KsScsiSrvClientRequest::MapHostRequest& req) {
    return impl_->run("MapHost", [&] {
        impl_->backend->mapHost(req.lunNum, req.targetIqn, req.initiatorIqn);
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::UnmapHost(const KsScsiSrvClientRequest::MapHostRequest& req) {
    return impl_->run("UnmapHost", [&] {
        impl_->backend->unmapHost(req.lunNum, req.targetIqn, req.initiatorIqn);
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::RemapLun2Host(const KsScsiSrvClientRequest::RemapHostRequest& req) {
    return impl_->run("RemapLun2Host", [&] {
        impl_->backend->remapHost(req.lunNum, req.targetIqn, req.sourceIqn, req.destinationIqn);
        return CLmError::Success();
    });
}

static_assert(KsScsiSrvClient::kRequestsNotDurable == ksso::scsitarget::kNotDurable,
              "EndRequests tells a record not made durable by this code");

CLmError KsScsiSrvClient::EndRequests() {
    // Never connected: no request was made, so none is left to end.
    if (!impl_->backend)
        return CLmError::Success();
    return impl_->run("EndRequests", [&] {
        impl_->backend->finish();
        return CLmError::Success();
    });
}

CLmError KsScsiSrvClient::ListLuns(const std::string& command, const std::string& args,
                                   std::vector<std::string>& lines) {
    return impl_->run("ListLuns", [&] {
        lines = impl_->backend->listLuns(command, args);
        return CLmError::Success();
    });
}
