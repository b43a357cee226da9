// A verifier process run in-process against a simulated block device, with
// its prefix (and so its state directory) under a temporary directory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "sim/block_device.h"
#include "sim/sim_machine.h"
#include "util/log.h"
#include "verify/verify.h"
#include "state/verify_state.h"

namespace verify_test {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::int64_t kMin = kMinuteNs;

struct VerifyTest : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    std::filesystem::path dir;
    std::string prefix_dir;
    Settings settings;  // the daemon's, as it hands them to its verifiers
    // Today's fixed pacing unless a test asks for the disk's idle time.
    PaceOptions pace = fixed_pace();
    std::string dev_path = "/dev/sdq";
    std::string model = "SKV TEST DISK";
    std::string serial = "SN0001";
    std::shared_ptr<sim::BlockDevice> dev;
    Thing thing{};

    void SetUp() override {
        char tmpl[] = "/tmp/verify_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        prefix_dir = (dir / "prefix").string();
        settings = settings_for(prefix_dir, "root", "testhost");
        use_syslog = 1;
        thing.block_dev = dev_path.data();
        thing.model = model.data();
        thing.serial = serial.data();
        thing.do_verify = 1;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        use_syslog = 1;
    }

    // Forget what an earlier case of a table did, its saved progress included.
    void fresh() {
        m.syslog_lines.clear();
        m.sleeps.clear();
        m.fadvises.clear();
        m.opens.clear();
        m.renames.clear();
        m.naps.clear();
        m.events.clear();
        m.released_bytes = 0;
        std::filesystem::remove_all(prefix_dir);
    }

    sim::BlockDevice& make_device(std::uint64_t size, unsigned block = 512) {
        dev = std::make_shared<sim::BlockDevice>(m, size, block);
        m.add_node(dev_path, dev);
        return *dev;
    }

    // Runs the verifier until the process ends or its clock would pass
    // `minutes` from now; returns how it ended.
    sim::Ended run(std::uint64_t capacity, double minutes, bool through_verify = false) {
        thing.capacity = capacity;
        m.run_until_ns = m.now_ns + static_cast<std::int64_t>(minutes * static_cast<double>(kMin));
        try {
            if (through_verify)
                verify(&thing, 0, settings, kMinuteNs, pace);
            else
                do_verify(&thing, 0, settings, kMinuteNs, pace);
        } catch (const sim::Ended& e) {
            return e;
        }
        return sim::Ended{sim::Ended::Exit, -1};  // returned: no process end
    }

    // Log lines with their line numbers taken out: "verify:(label):text".
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& r : m.syslog_lines)
            out.push_back(std::regex_replace(r.text, std::regex("^verify:[0-9]+\\("), "verify:("));
        return out;
    }

    std::string line(const std::string& text) const { return "verify:(do_verify):" + text + "\n"; }

    std::filesystem::path state_dir() const { return std::filesystem::path(prefix_dir) / "var/lib/skavreld"; }
    DiskIdentity identity(std::uint64_t capacity) const { return {model, serial, capacity, ""}; }
    std::filesystem::path state_path(std::uint64_t capacity) const {
        return state_dir() / state_file_name(identity(capacity));
    }
    // This disk's saved state; a test fails if there is none to read.
    VerifyProgress saved_state(std::uint64_t capacity) const {
        std::string text;
        VerifyProgress p;
        EXPECT_EQ(load_state_file(state_path(capacity).string(), text), 0);
        EXPECT_EQ(parse_state(text, identity(capacity), p), StateCheck::Ok) << text;
        return p;
    }
    // The wall clock now, in seconds.
    std::uint64_t wall_s() const {
        return static_cast<std::uint64_t>((m.now_ns + m.realtime_offset_ns) / 1'000'000'000);
    }
};

// Where a saved pass stands, as one text that a failed comparison shows whole.
inline std::string place(const VerifyProgress& p) {
    std::string s = "offset " + std::to_string(p.offset) + " next_block " + std::to_string(p.next_block) +
                    " bad " + std::to_string(p.bad_blocks) + " runs " + std::to_string(p.bad_runs) + " skipped " +
                    std::to_string(p.skipped_blocks) + " ranges";
    for (const BlockRange& r : p.ranges)
        s += " " + std::to_string(r.first) + "+" + std::to_string(r.count);
    return s;
}

}  // namespace verify_test

namespace sim {
inline void PrintTo(const BlockDevice::Read& r, std::ostream* os) {
    *os << "{" << r.offset << ", " << r.count << (r.direct ? ", direct" : ", buffered") << "}";
}
}  // namespace sim
