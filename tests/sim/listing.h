// The disk list as tests compare it: paths, model and switches of every Thing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "disk/thing.h"
#include "util/util.h"

namespace sim {

struct Listed {
    std::string block_dev;
    std::string smart_dev;
    std::string model;
    int do_smart;
    int do_verify;
    bool operator==(const Listed&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << "{" << l.block_dev << ", " << l.smart_dev << ", " << l.model << ", smart " << l.do_smart
              << ", verify " << l.do_verify << "}";
}

// The disk list; SCSI texts keep the blanks that pad them, which are cut here.
inline std::vector<Listed> listed() {
    std::vector<Listed> out;
    for (Thing* t = thing_first(); t; t = thing_next(t)) {
        std::string model = none_if_null(t->model);
        model.erase(model.find_last_not_of(' ') + 1);
        out.push_back({none_if_null(t->block_dev), none_if_null(t->smart_dev), model, t->do_smart, t->do_verify});
    }
    return out;
}

}  // namespace sim
