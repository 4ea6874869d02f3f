// Everything a plug-in test needs: the fakes, their reset, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeConfig.h"
#include "FakeInitiator.h"
#include "FakeOSUtil.h"
#include "FakeService.h"
#include "FakeSnapInfo.h"
#include "Journal.h"

namespace fakes {

// Clears every global fake (service, initiator, configuration, sleeps, journal).
void ResetAll();

// A request of n records named snap0 ... snap(n-1), and the array the plug-in gets.
struct Request {
    explicit Request(int n);
    std::vector<std::unique_ptr<FakeSnapInfo>> records;
    std::vector<KSSO::SnapInfo*> ptrs;
    FakeSnapInfo& operator[](size_t i) { return *records[i]; }
    KSSO::SnapInfo** data() { return ptrs.data(); }
    int size() const { return static_cast<int>(records.size()); }
};

class FakeWorldTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAll(); }
    void TearDown() override { ResetAll(); }
};

}  // namespace fakes
