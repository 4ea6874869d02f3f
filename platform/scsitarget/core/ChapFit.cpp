/*
 * Holds a new grant's CHAP accounts against the other initiators of the target, in list order, and
 * words a refusal for the first that clashes. A clash is either a different answer to whether CHAP
 * is demanded, or, where the service has one outgoing account per target, a different target user.
 * It changes nothing itself; the caller acts on the text.
 */
#include "scsitarget/core/ChapFit.h"

#include "scsitarget/core/Failure.h"

namespace ksso {
namespace scsitarget {
namespace {

std::string Origin(const config::ChapCredentials& c) {
    return c.origin.empty() ? std::string("chap.ini gives it no account") : c.origin;
}

}  // namespace

std::string ChapMisfit(const std::string& doing, const std::string& initiator,
                       const config::ChapCredentials& mine, const std::vector<ChapOfGrant>& others,
                       bool oneTargetAccount, const std::string& service) {
    for (const ChapOfGrant& other : others) {
        // An initiator's own grant in the target cannot stand in its way, even when its CHAP
        // setting there differs from mine.
        if (other.initiator == initiator)
            continue;
        if (other.withChap != mine.enabled())
            return doing + (mine.enabled() ? " with CHAP (" : " without CHAP (") + Origin(mine) +
                   ") was refused: the target admits " + Shown(other.initiator) +
                   (other.withChap ? " with CHAP" : " without CHAP") +
                   (other.chap.origin.empty() ? std::string() : " (" + other.chap.origin + ")") +
                   ", and " + service +
                   " demands CHAP of every initiator of a target or of none; nothing was "
                   "changed: give both an account in chap.ini ([client N] sections with their "
                   "initiator_iqn, or [default]) or neither, and map again";
        // Both sides agree on CHAP by now. If either is one-way there is no second target account
        // to clash with, so the pair passes.
        if (oneTargetAccount && mine.mutual() && other.withChap && other.chap.mutual() &&
            other.chap.target.user != mine.target.user)
            return doing + " with mutual CHAP (" + Origin(mine) +
                   ") was refused: the target answers " + Shown(other.initiator) +
                   " with the target account " + Shown(other.chap.target.user) + " (" +
                   Origin(other.chap) + "), where this one needs " + Shown(mine.target.user) +
                   ", and " + service +
                   " gives a target one outgoing account only; nothing was changed. Give both "
                   "the same target_user and target_secret in chap.ini";
    }
    return std::string();
}

}  // namespace scsitarget
}  // namespace ksso
