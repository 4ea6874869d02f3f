// The service client over tgt. Every request answers a CLmError; nothing
// thrown inside the backend gets out.
#include "KsScsiSrvClient.h"

#include <functional>
#include <memory>

#include "os/Cancellation.h"
#include "scsitarget/Failure.h"
#include "scsitarget/Settings.h"
#include "scsitarget/TgtBackend.h"

using ksso::scsitarget::Failure;
using ksso::scsitarget::TgtBackend;

namespace {

constexpr const char* kServiceName = "RAZiruda";

CLmError Error(const std::string& request, int code, const std::string& text) {
    return CLmError(code, request + ": " + text);
}

}  // namespace

struct KsScsiSrvClient::Impl {
    std::string clientHostName;
    std::unique_ptr<TgtBackend> backend;

    // Runs one request: the backend's answer, or its failure as a CLmError.
    KSSO_LETS_CANCELLATION_THROUGH CLmError run(const std::string& request,
                                                const std::function<CLmError()>& body) {
        try {
            if (!backend)
                return Error(request, ksso::scsitarget::kNotInitialized,
                             "the client is not connected (Initialize has not succeeded); "
                             "nothing was done");
            return body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const Failure& f) {
            return Error(request, f.code(), f.what());
        } catch (const std::exception& e) {
            return Error(request, ksso::scsitarget::kIoError,
                         std::string("unexpected failure: ") + e.what());
        } catch (...) {
            return Error(request, ksso::scsitarget::kIoError, "unexpected failure");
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
        if (serviceName != kServiceName)
            return Error(request, ksso::scsitarget::kInvalidRequest,
                         "unknown service " + ksso::scsitarget::Shown(serviceName) +
                             "; this client serves \"" + kServiceName + "\"; not connected");
        ksso::scsitarget::Settings settings = ksso::scsitarget::LoadSettings();
        if (std::string problem = ksso::scsitarget::ProgramProblem(settings.tgtadm);
            !problem.empty())
            return Error(request, ksso::scsitarget::kNotFound,
                         "tgtadm cannot be run: " + problem + " (registry.ini [ScsiTarget] " +
                             "sTgtadm); not connected");
        impl_->clientHostName = clientHostName;
        impl_->backend = std::make_unique<TgtBackend>(std::move(settings));
        return CLmError::Success();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Failure& f) {
        return Error(request, f.code(), std::string(f.what()) + "; not connected");
    } catch (const std::exception& e) {
        return Error(request, ksso::scsitarget::kIoError,
                     std::string("unexpected failure: ") + e.what() + "; not connected");
    } catch (...) {
        return Error(request, ksso::scsitarget::kIoError, "unexpected failure; not connected");
    }
}

CLmError KsScsiSrvClient::StartScsiService(const KsScsiSrvClientRequest::StartServiceRequest&) {
    return impl_->run("StartScsiService", [&] {
        std::string note = impl_->backend->startService();
        return note.empty() ? CLmError::Success() : CLmError(0, note);
    });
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

CLmError KsScsiSrvClient::ListLuns(const std::string& command, const std::string& args,
                                   std::vector<std::string>& lines) {
    return impl_->run("ListLuns", [&] {
        lines = impl_->backend->listLuns(command, args);
        return CLmError::Success();
    });
}
