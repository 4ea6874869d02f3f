// ksso-iscsi-read: logs in to one LUN as a given initiator name with libiscsi
// (a userspace initiator, no kernel support needed) and reads its first block.
// It plays the mount host in the demo and the end-to-end tests.
//
//   ksso-iscsi-read -i INITIATOR [--expect TEXT] iscsi://HOST:PORT/TARGET/LUN
//
// Prints the block's leading printable text. Exit status: 0 read (and it begins
// with TEXT when --expect is given), 1 read but TEXT is not there, 2 the login
// or the read failed (a refused initiator ends here), 3 bad arguments.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kRead = 0;
constexpr int kMismatch = 1;
constexpr int kNoAccess = 2;
constexpr int kUsage = 3;
constexpr int kTimeoutSeconds = 10;  // loopback answers at once; never hang a demo

int Usage(const char* why) {
    std::fprintf(stderr,
                 "ksso-iscsi-read: %s\nusage: ksso-iscsi-read -i INITIATOR [--expect TEXT] "
                 "iscsi://HOST:PORT/TARGET/LUN\n",
                 why);
    return kUsage;
}

std::string Printable(const unsigned char* data, size_t size) {
    std::string s;
    for (size_t i = 0; i < size && data[i] >= 0x20 && data[i] < 0x7f; ++i)
        s += static_cast<char>(data[i]);
    return s;
}

}  // namespace

// libiscsi itself leaks a little on a failed reconnect; under LeakSanitizer
// that would turn a refused login into another exit status.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libiscsi.so\n";
}

int main(int argc, char** argv) {
    std::string initiator, expect, url;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-i" && i + 1 < argc)
            initiator = argv[++i];
        else if (a == "--expect" && i + 1 < argc)
            expect = argv[++i];
        else if (url.empty() && a.compare(0, 8, "iscsi://") == 0)
            url = a;
        else
            return Usage(("unexpected argument " + a).c_str());
    }
    if (initiator.empty() || url.empty())
        return Usage("an initiator name and a URL are needed");

    iscsi_context* iscsi = iscsi_create_context(initiator.c_str());
    if (iscsi == nullptr)
        return Usage("cannot create an iSCSI context");
    int result = kNoAccess;
    iscsi_url* u = iscsi_parse_full_url(iscsi, url.c_str());
    if (u == nullptr) {
        std::fprintf(stderr, "ksso-iscsi-read: bad URL %s: %s\n", url.c_str(),
                     iscsi_get_error(iscsi));
        iscsi_destroy_context(iscsi);
        return kUsage;
    }
    iscsi_set_timeout(iscsi, kTimeoutSeconds);
    iscsi_set_targetname(iscsi, u->target);
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (iscsi_full_connect_sync(iscsi, u->portal, u->lun) != 0) {
        std::fprintf(stderr, "ksso-iscsi-read: %s may not log in to %s: %s\n", initiator.c_str(),
                     u->target, iscsi_get_error(iscsi));
    } else {
        int blockSize = 512;
        if (scsi_task* cap = iscsi_readcapacity10_sync(iscsi, u->lun, 0, 0)) {
            if (cap->status == SCSI_STATUS_GOOD) {
                auto* rc = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(cap));
                if (rc != nullptr && rc->block_size > 0 && rc->block_size <= 65536)
                    blockSize = static_cast<int>(rc->block_size);
            }
            scsi_free_scsi_task(cap);
        }
        scsi_task* task = iscsi_read10_sync(iscsi, u->lun, 0, static_cast<uint32_t>(blockSize),
                                            blockSize, 0, 0, 0, 0, 0);
        if (task == nullptr || task->status != SCSI_STATUS_GOOD) {
            std::fprintf(stderr, "ksso-iscsi-read: reading block 0 of %s LUN %d failed: %s\n",
                         u->target, u->lun, iscsi_get_error(iscsi));
        } else {
            std::string text = Printable(task->datain.data, static_cast<size_t>(task->datain.size));
            std::printf("%s read block 0 of %s LUN %d (%d bytes): \"%s\"\n", initiator.c_str(),
                        u->target, u->lun, task->datain.size, text.c_str());
            result =
                expect.empty() || text.compare(0, expect.size(), expect) == 0 ? kRead : kMismatch;
        }
        if (task != nullptr)
            scsi_free_scsi_task(task);
        iscsi_logout_sync(iscsi);
    }
    iscsi_destroy_url(u);
    iscsi_destroy_context(iscsi);
    return result;
}
