/*
 * Joins the LUN fields in the order ApplyLunProperties later splits them.
 */
#include "KSSnapSCSIServerUtils.h"

std::string FormatLunProperties(int lunNum, const std::string& serial,
                                const std::string& initiatorIQN) {
    return std::to_string(lunNum) + "|" + serial + "|" + initiatorIQN;
}
