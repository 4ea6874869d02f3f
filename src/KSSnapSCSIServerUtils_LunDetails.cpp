#include "KSSnapSCSIServerUtils.h"

// TODO(issue 3)
bool ParseSCSILunDetails(KSSO::SnapInfo*, SnapSCSILUNDetails&, bool) {
    return false;
}
std::vector<std::string> SplitLunListingLine(const std::string&) {
    return {};
}
