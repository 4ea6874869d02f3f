// Files a service reads on its own beside our records (tgt's configuration
// files, which its service loads at boot). The record store keeps one per
// target: narrowed at once, grown only once the record is durable, so that no
// file ever brings back more than a durable record grants.
#pragma once

#include <string>

#include "scsitarget/core/TargetRecord.h"

namespace ksso {
namespace scsitarget {

struct ServiceFiles {
    // The file's text for what `record` grants.
    std::string (*format)(const TargetRecord& record);
    // The record cut down to what both `a` and `b` grant.
    TargetRecord (*common)(const TargetRecord& a, const TargetRecord& b);
};

// The files the backend of that name keeps (its state directory's
// subfolder); null when it keeps none.
const ServiceFiles* ServiceFilesOf(const std::string& backend);

}  // namespace scsitarget
}  // namespace ksso
