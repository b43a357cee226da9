// NVMe identification: the IDENTIFY parsers, the probe through the simulated
// controller, and the disk record made from it.
#include <array>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "disk/nvme.h"
#include "disk/thing.h"
#include "sim/devices.h"
#include "sim/nvme.h"
#include "transport/nvmelow.h"
#include "util/log.h"

namespace {

using Block = std::array<std::uint8_t, 4096>;

// Copies the bytes without a terminator and without a bounds check, so the offset plus the length
// must stay within the 4096 bytes of the block.
void put(Block& b, int at, const std::string& bytes) { std::memcpy(&b[static_cast<std::size_t>(at)], bytes.data(), bytes.size()); }

// ---------------------------------------------------------------- parsers

TEST(NvmeParse, ControllerTexts) {
    struct Case {
        const char* what;
        std::string serial, model, firmware;  // raw field bytes, from offsets 4, 24, 64
        NVMeIdCtrl want;
    } cases[] = {
        {"blank-padded, as QEMU gives them", "NVME0001            ", std::string("QEMU NVMe Ctrl") + std::string(26, ' '),
         "7.2.22  ", {"NVME0001", "QEMU NVMe Ctrl", "7.2.22"}},
        {"fields filled to the last byte do not run into each other", std::string(20, 'S'), std::string(40, 'M'),
         std::string(8, 'F'), {std::string(20, 'S'), std::string(40, 'M'), std::string(8, 'F')}},
        {"leading and inner blanks stay", "  SN 1  ", "A  B", " 1.0", {"  SN 1", "A  B", " 1.0"}},
        {"unprintable bytes go, a NUL ends the text", std::string("S\x01N\xff 2"), std::string("MO\0DEL", 6),
         std::string("\x7f" "F W"), {"SN 2", "MO", "F W"}},
        {"blanks only", std::string(20, ' '), std::string(40, ' '), std::string(8, ' '), {"", "", ""}},
    };
    for (const Case& c : cases) {
        // A fresh zeroed block for each case, so that a text shorter than its field is ended by a
        // NUL and nothing is left from the case before.
        Block id{};
        put(id, 4, c.serial);
        put(id, 24, c.model);
        put(id, 64, c.firmware);
        // Bytes 3 and 72 border the serial (4-23) and the firmware (64-71). A parser that is off
        // by one at either end would pull an X or a Y into a text. Only trailing blanks are
        // trimmed here, so "  SN 1  " keeps its two leading ones.
        id[3] = 'X';  // neighbours that are no part of the texts
        id[72] = 'Y';
        NVMeIdCtrl got = parse_nvme_id_ctrl(id);
        EXPECT_EQ(got.serial, c.want.serial) << c.what;
        EXPECT_EQ(got.model, c.want.model) << c.what;
        EXPECT_EQ(got.firmware, c.want.firmware) << c.what;
    }
}

TEST(NvmeParse, NamespaceSizeAndBlockSize) {
    // Seventeen formats, of which only index 16 has 4096-byte blocks. FLBAS 0x20 has bits 6:5
    // equal to 01, which makes 1 * 16 + 0 = 16. The second table does the same for 0x6F: 3 * 16 +
    // 15 = 63, the last of 64.
    std::vector<std::uint8_t> sixteen_then_4k(16, 9);
    sixteen_then_4k.push_back(12);
    std::vector<std::uint8_t> sixty_four(63, 9);
    sixty_four.push_back(12);
    struct Case {
        const char* what;
        sim::NvmeNamespaceSpec ns;
        // The exponent of the selected format is reported even if it is refused: 8 and 17 come
        // back as they are, with capacity 0. Only an index that has no format gives 0 here.
        int lbads;
        std::uint64_t capacity;
    } cases[] = {
        {"512-byte blocks", {.nsze = 2097152}, 9, 1ULL << 30},
        {"4096-byte blocks, as QEMU's format 4", {.nsze = 262144, .flbas = 4}, 12, 1ULL << 30},
        {"FLBAS bits 4 and 7 are not part of the format index", {.nsze = 1000, .flbas = 0x94}, 12, 1000ULL << 12},
        {"the last of sixteen formats", {.nsze = 8, .flbas = 15, .lbads = std::vector<std::uint8_t>(16, 10)},
         10, 8ULL << 10},
        {"FLBAS bits 6:5 are format index bits 5:4", {.nsze = 1000, .flbas = 0x20, .lbads = sixteen_then_4k},
         12, 1000ULL << 12},
        {"the last of 64 formats", {.nsze = 8, .flbas = 0x6F, .lbads = sixty_four}, 12, 8ULL << 12},
        {"a size above 32 bits", {.nsze = 0x1'2345'6789ULL}, 9, 0x1'2345'6789ULL << 9},
        {"64 KiB blocks, the largest taken", {.nsze = 3, .lbads = {16}}, 16, 3ULL << 16},
        {"the largest size that fits in 64 bits", {.nsze = UINT64_MAX >> 9}, 9, (UINT64_MAX >> 9) << 9},
        // Passed over:
        {"a namespace that is not there reads as zeros", {.nsze = 0, .lbads = {}}, 0, 0},
        {"size 0", {.nsze = 0}, 9, 0},
        {"blocks below 512 bytes", {.nsze = 100, .lbads = {8}}, 8, 0},
        {"blocks above 64 KiB", {.nsze = 100, .lbads = {17}}, 17, 0},
        {"a format index with no format", {.nsze = 100, .flbas = 9}, 0, 0},
        {"a format index beyond NLBAF through bits 6:5", {.nsze = 100, .flbas = 0x20}, 0, 0},
        {"a format index beyond NLBAF where the table has one", {.nsze = 100, .flbas = 4, .bytes = {{25, 3}}}, 0, 0},
        {"a size beyond 64 bits", {.nsze = (UINT64_MAX >> 9) + 1}, 9, 0},
    };
    // The size in blocks is passed on raw, while the capacity is 0 unless the exponent lies in 9
    // to 16 and the product fits 64 bits. With 512-byte blocks 2^55 - 1 still fits as 2^64 - 512;
    // one block more would be 2^64. Byte 25 counts formats from zero, so 3 means indexes 0 to 3
    // and index 4 is out.
    for (const Case& c : cases) {
        NVMeIdNs got = parse_nvme_id_ns(sim::nvme_id_ns_data(c.ns));
        EXPECT_EQ(got.nsze, c.ns.nsze) << c.what;
        EXPECT_EQ(got.lbads, c.lbads) << c.what;
        EXPECT_EQ(got.capacity, c.capacity) << c.what;
    }
}

TEST(NvmeParse, UniqueIdOfANamespace) {
    const std::array<std::uint8_t, 16> nguid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const std::array<std::uint8_t, 8> eui64{0x52, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    // The namespace id is always written, in decimal; each global id follows in lower-case hex
    // only if it has a bit set, NGUID before EUI64. NGUID takes bytes 104-119 and EUI64 bytes
    // 120-127, so the last case sets the bytes on either side, 103 and 128.
    struct Case {
        const char* what;
        std::uint32_t nsid;
        sim::NvmeNamespaceSpec ns;
        std::string want;
    } cases[] = {
        {"neither global id: the namespace id alone", 1, {}, "nsid=1"},
        {"both", 2, {.nguid = nguid, .eui64 = eui64},
         "nsid=2 nguid=00112233445566778899aabbccddeeff eui64=5254000000000002"},
        {"EUI64 only", 0xFFFFFFFE, {.eui64 = eui64}, "nsid=4294967294 eui64=5254000000000002"},
        {"NGUID only, a single bit set", 7, {.nguid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
         "nsid=7 nguid=00000000000000000000000000000001"},
        {"the bytes beside them are not part of them", 3,
         {.bytes = {{103, 0xAB}, {128, 0xCD}}}, "nsid=3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nvme_unique_id(c.nsid, parse_nvme_id_ns(sim::nvme_id_ns_data(c.ns))), c.want) << c.what;
}

// ---------------------------------------------------------------- the probe

class NvmeProbe : public ::testing::Test {
protected:
    void SetUp() override { use_syslog = 1; }
    // thing_list is a global that outlives the fixture. What a test left there is deleted and the
    // pointer cleared, so the next test starts with an empty list, and only then are the
    // descriptors counted.
    void TearDown() override {
        if (thing_list)
            GObject_delete(as_gobject(thing_list));
        thing_list = nullptr;
        EXPECT_EQ(m.open_descriptors(), 0) << "a probe left a descriptor open";
        EXPECT_TRUE(m.syslog_lines.empty() || printed) << "probing is quiet";
    }
    // A successful record holds the opened device until it is deleted. A failed open needs no
    // check here, since nvme_identify answers null for null.
    NVMeIdent* identify(const char* path) { return nvme_identify(NVMELOpen(path)); }
    sim::SimMachine m;
    sim::Installed guard{m};
    // Set by a test that prints on purpose; otherwise a single syslog line fails the TearDown.
    bool printed = false;
};

TEST_F(NvmeProbe, IdentifiesTheNamespaceBehindTheNode) {
    auto ctl = sim::NvmeController::make({.model = "QEMU NVMe Ctrl", .serial = "NVME0001", .firmware = "7.2.22",
                                          .namespaces = {{1, {.nsze = 2097152}}, {2, {.nsze = 1000, .flbas = 4}}}});
    ctl->attach(m, 0);
    struct Case {
        const char* path;
        std::uint32_t nsid;
        std::uint32_t block_size;
        // The second namespace uses format 4 with 4096-byte blocks: 1000 * 4096 = 4096000 bytes.
        // Differing sizes show that the node's own namespace was read.
        std::uint64_t capacity;
    } cases[] = {{"/dev/nvme0n1", 1, 512, 1ULL << 30}, {"/dev/nvme0n2", 2, 4096, 4096000}};
    for (const Case& c : cases) {
        // The count of two commands below holds for one probe, so the log is emptied before each.
        ctl->commands.clear();
        NVMeIdent* n = identify(c.path);
        ASSERT_NE(n, nullptr) << c.path;
        EXPECT_STREQ(n->path, c.path);
        EXPECT_STREQ(n->model, "QEMU NVMe Ctrl");
        EXPECT_STREQ(n->serial, "NVME0001");
        EXPECT_STREQ(n->firmware, "7.2.22");
        EXPECT_EQ(n->nsid, c.nsid);
        EXPECT_EQ(n->block_size, c.block_size);
        EXPECT_EQ(n->capacity, c.capacity);
        // IDENTIFY CONTROLLER, then IDENTIFY NAMESPACE, both with the node's own id.
        ASSERT_EQ(ctl->commands.size(), 2u);
        const std::string via = "ns" + std::to_string(c.nsid);
        for (std::uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(ctl->commands[i].via, via);
            EXPECT_EQ(ctl->commands[i].opcode, 0x06);
            EXPECT_EQ(ctl->commands[i].nsid, c.nsid);
            // The CNS field is 1 for the controller data and 0 for the namespace data, so 1 - i
            // states the order: controller first.
            EXPECT_EQ(ctl->commands[i].cns(), 1 - i);
            EXPECT_EQ(ctl->commands[i].data_len, 4096u);
        }
        EXPECT_EQ(m.open_descriptors(), 1);
        GObject_delete(as_gobject(n));
    }
}

TEST_F(NvmeProbe, NodesThatGiveNoDiskYieldNothing) {
    // Namespace 3 has blocks of 2^5 = 32 bytes, below the 512 that are accepted. Because it
    // exists, id 2 is within the controller's range and reads as zeros instead of being refused,
    // while 40 lies outside.
    auto ctl = sim::NvmeController::make({.namespaces = {{1, {}}, {3, {.nsze = 64, .lbads = {5}}}}});
    ctl->attach(m, 0);
    m.add_node("/dev/nvme0n2", ctl->namespace_node(2));  // no namespace 2 on the controller: zeros
    m.add_node("/dev/nvme0n4", ctl->namespace_node(40));  // beyond NN: Invalid Namespace
    auto refusing = sim::NvmeController::make({.refuse_errno = EACCES});
    m.add_node("/dev/nvme1n1", refusing->namespace_node(1));
    auto failing = sim::NvmeController::make({.fail_status = 0x4006});  // internal error
    m.add_node("/dev/nvme2n1", failing->namespace_node(1));
    m.add_node("/dev/nvme3n1", std::make_shared<sim::RefusingNode>(ENOTTY));
    // The paths cover unusable data, a controller node, refused and failed commands, and a node
    // that does not exist. The descriptors are counted after each one, so a leak is reported with
    // the path that caused it.
    for (const char* path : {"/dev/nvme0n2", "/dev/nvme0n3", "/dev/nvme0n4", "/dev/nvme0", "/dev/nvme1n1",
                             "/dev/nvme2n1", "/dev/nvme3n1", "/dev/nvme9n1"}) {
        EXPECT_EQ(identify(path), nullptr) << path;
        EXPECT_EQ(m.open_descriptors(), 0) << path;
    }
    // The controller node has no namespace id: no command is sent through it.
    for (const auto& c : ctl->commands)
        EXPECT_NE(c.via, "ctrl");
    EXPECT_EQ(nvme_identify(nullptr), nullptr);
}

// ---------------------------------------------------------------- the disk record

TEST_F(NvmeProbe, ThingOfANamespace) {
    // No pointer to the controller is kept, so the nodes that attach registers must be enough to
    // keep it alive for the probes below.
    sim::NvmeController::make({.model = "QEMU NVMe Ctrl", .serial = "NVME0001", .firmware = "7.2.22",
                               .namespaces = {{1, {.nsze = 2097152}}}})
        ->attach(m, 3);
    // The 3 is the controller number, from which the SMART path /dev/nvme3 comes; the last
    // argument becomes do_smart. The record closes the device again, unlike an NVMeIdent, hence
    // the descriptor count of 0.
    Thing* t = Thing_from_nvme("/dev/nvme3n1", 3, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->vendor, nullptr);
    EXPECT_EQ(t->capacity, 1ULL << 30);
    EXPECT_EQ(m.open_descriptors(), 0);
    // Must come before TearDown looks at the syslog: Thing_print writes the line that is compared
    // below.
    printed = true;
    Thing_print(t);
    EXPECT_EQ(sim::logged(m), std::vector<std::string>{
                                  "thing:N(Thing_print):block=/dev/nvme3n1 smart=/dev/nvme3 -d nvme: vend=(none) "
                                  "model=QEMU NVMe Ctrl serial=NVME0001 (fw=7.2.22) 1.0 Gb do_verify=1 do_smart=1"});
    EXPECT_STREQ(t->unique_id, "nsid=1");
    GObject_delete(as_gobject(t));

    Thing* second = Thing_from_nvme("/dev/nvme3n1", 3, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->do_smart, 0);
    EXPECT_EQ(second->do_verify, 1);
    GObject_delete(as_gobject(second));
    EXPECT_EQ(Thing_from_nvme("/dev/nvme3n2", 3, 1), nullptr);
}

// Two namespaces of one size on one controller share model, serial and capacity;
// their ids tell them apart, with the global ids where the controller has them.
TEST_F(NvmeProbe, EqualNamespacesOfOneControllerDiffer) {
    sim::NvmeNamespaceSpec with_ids{.eui64 = {0x52, 0x54, 0, 0, 0, 0, 0, 1}};
    with_ids.nguid[15] = 0x01;
    // Copied first and then changed in the last byte of each id, so the two namespaces differ in
    // nothing else and a shortened id would make them equal.
    sim::NvmeNamespaceSpec with_other_ids = with_ids;
    with_other_ids.eui64[7] = 0x02;
    with_other_ids.nguid[15] = 0x02;
    struct Case {
        const char* what;
        sim::NvmeNamespaceSpec ns1, ns2;
        const char* id1;
        const char* id2;
    } cases[] = {
        {"no global ids", {}, {}, "nsid=1", "nsid=2"},
        {"NGUID and EUI64", with_ids, with_other_ids, "nsid=1 nguid=00000000000000000000000000000001 eui64=5254000000000001",
         "nsid=2 nguid=00000000000000000000000000000002 eui64=5254000000000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimMachine mm;
        sim::Installed g(mm);
        sim::NvmeController::make({.namespaces = {{1, c.ns1}, {2, c.ns2}}})->attach(mm, 0);
        Thing* a = Thing_from_nvme("/dev/nvme0n1", 0, 1);
        Thing* b = Thing_from_nvme("/dev/nvme0n2", 0, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(a->serial, b->serial);
        EXPECT_EQ(a->capacity, b->capacity);
        EXPECT_STREQ(a->unique_id, c.id1);
        EXPECT_STREQ(b->unique_id, c.id2);
        // Both records are deleted while their machine is still installed; mm and its guard end
        // with the loop body.
        GObject_delete(as_gobject(a));
        GObject_delete(as_gobject(b));
    }
}

}  // namespace
