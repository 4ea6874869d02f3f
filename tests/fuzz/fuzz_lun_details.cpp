// ParseSCSILunDetails over a host record that answers anything: any answer
// code, any text, with or without a terminator, and any length written back,
// but never more bytes than the length it was offered (and the terminator's
// place) allow. The client records of the SCSI server host are fuzzed too.
#include <cstring>
#include <map>

#include "FakeWorld.h"
#include "FuzzInput.h"
#include "KSSnapSCSIServerUtils.h"

namespace {

// A host's answer to one read: the code, the bytes it writes, whether it ends
// them with a terminator, and the length it writes back.
int Answer(fuzz::FuzzInput& in, char* buf, short* len) {
    const uint8_t code = in.byte();
    const short offered = *len;
    const std::string text = in.text(40000);
    const bool terminate = in.flag();
    if (offered >= 0) {
        const size_t room = static_cast<size_t>(offered) + 1;  // the offer and its terminator
        const size_t n = text.size() < room ? text.size() : room;
        std::memcpy(buf, text.data(), n);
        if (terminate && n < room)
            buf[n] = '\0';
    }
    *len = in.flag() ? in.s16() : static_cast<short>(text.size() + 1);
    switch (code % 4) {
        case 0:
            return 0;
        case 1:
            return KSSO::SM_MDT_BUFFER_TOO_SMALL;
        case 2:
            return 1;
        default:
            return code;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakes::ResetAll();
    fuzz::FuzzInput in(data, size);
    const bool strict = in.flag();

    fakes::FakeSnapInfo snap;
    for (int id = 0; id < 3; ++id) {
        if (!in.flag())
            continue;
        fakes::FakeClient& c = fakes::Config().clients[id];
        c.hostnameAnswer = in.flag() ? 1 : 0;
        c.hostname = in.text(300);
        c.hasProperties = in.flag();
        c.portAnswer = in.flag() ? 1 : 0;
        c.port = in.s32();
    }
    if (in.flag())
        snap.values[KSSO::GET_SCSI_SERVER_MNT_HOST_ID] = in.byte() % 4;
    snap.getSnapUUIDHook = [&in](char* buf, short* len) { return Answer(in, buf, len); };
    std::map<int, int> reads;
    snap.getMetadataHook = [&in, &reads](int key, char* buf, short* len) {
        ++reads[key];
        return Answer(in, buf, len);
    };

    SnapSCSILUNDetails details;
    const bool parsed = ParseSCSILunDetails(&snap, details, strict);

    // At most the first read and three larger ones per value.
    for (const auto& r : reads)
        FUZZ_REQUIRE(r.second <= 4);
    FUZZ_REQUIRE(details.ClientIQN.empty());
    FUZZ_REQUIRE(details.LunSerialNum.find('|') == std::string::npos);
    FUZZ_REQUIRE(details.InitiatorIQN.find('|') == std::string::npos);
    FUZZ_REQUIRE(details.ScsiPort.empty() ||
                 details.ScsiPort.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_REQUIRE(details.ScsiPort.empty() || std::stoll(details.ScsiPort) > 0);
    const bool logged = !snap.logs.empty() && snap.logs.back().level == 0 &&
                        snap.logs.back().text.compare(0, 19, "Parsed Lun details ") == 0;
    FUZZ_REQUIRE(parsed == logged);
    FUZZ_REQUIRE(!parsed || !strict || !details.TgtIQN.empty());
    return 0;
}
