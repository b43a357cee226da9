// The verifier's state file as read back from the disk's state directory:
// any bytes are a state that fits the disk it names, or none. A torn file
// (any proper prefix of a state) and an empty one are none, and what is
// read writes back as itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "state/verify_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DiskIdentity id;
    VerifyProgress p;
    if (!parse_state_any(text, id, p))
        return 0;
    FUZZ_CHECK(size > 0 && size <= kStateMax);
    FUZZ_CHECK(p.offset < id.capacity);
    const std::uint64_t block = p.block_size != 0 ? p.block_size : 512;
    const std::uint64_t blocks = (id.capacity + block - 1) / block;
    FUZZ_CHECK(p.next_block <= blocks);
    FUZZ_CHECK(p.bad_blocks <= blocks && p.bad_runs <= blocks && p.skipped_blocks <= blocks);
    FUZZ_CHECK(p.last_bad_blocks <= blocks && p.last_skipped_blocks <= blocks);
    FUZZ_CHECK(p.ranges.size() <= kStateRanges);
    for (const BlockRange& r : p.ranges)
        FUZZ_CHECK(r.count != 0 && r.count <= blocks && r.first <= blocks - r.count);

    // The verifier of the disk it names takes the same state.
    VerifyProgress mine;
    FUZZ_CHECK(parse_state(text, id, mine) == StateCheck::Ok);
    FUZZ_CHECK(mine == p);
    // Written again, it reads back the same.
    DiskIdentity id2;
    VerifyProgress p2;
    FUZZ_CHECK(parse_state_any(format_state(id, p), id2, p2));
    FUZZ_CHECK(id2.model == id.model && id2.serial == id.serial && id2.capacity == id.capacity &&
               id2.unique == id.unique);
    FUZZ_CHECK(p2 == p);
    // Cut anywhere, it is no state at all: the pass starts again.
    for (std::size_t cut = 0; cut < size; cut++) {
        FUZZ_CHECK(!parse_state_any(text.substr(0, cut), id2, p2));
        FUZZ_CHECK(parse_state(text.substr(0, cut), id, mine) == StateCheck::Damaged);
    }
    return 0;
}
