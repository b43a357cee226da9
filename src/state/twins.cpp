/*
 * Finds disks in the thing list that share one identity and decides for each such group whether
 * they are paths to one unit or merely look alike. find_twins works on plain copies and answers by
 * index; mark_twins makes those copies, writes the verdicts back to the things and gathers the
 * lines that log_twins prints. One index stands for the same disk in things, disks and verdicts,
 * so the three must be filled in step.
 */
#include "state/twins.h"

#include <string_view>

#include "util/log.h"

namespace {

constexpr char kModule[] = "twins";

// The unique id has to match as well: a disk with one and a disk without are no twins, even if
// model, serial and capacity agree.
bool same_identity(const DiskIdentity& a, const DiskIdentity& b) {
    return a.capacity == b.capacity && a.model == b.model && a.serial == b.serial && a.unique == b.unique;
}

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i != 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

// Reads the id as words split at blanks; one word with a known prefix and something after it is
// enough. "naa=5000" counts, a bare "naa=" does not.
bool names_logical_unit(const std::string& unique_id) {
    static constexpr std::string_view kUnitIds[] = {"naa=", "eui64=", "uuid=", "name=", "nguid="};
    std::string_view rest = unique_id;
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        for (std::string_view kind : kUnitIds)
            if (word.size() > kind.size() && word.substr(0, kind.size()) == kind)
                return true;
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    }
    return false;
}

std::vector<TwinVerdict> find_twins(const std::vector<TwinDisk>& disks) {
    std::vector<TwinVerdict> verdicts(disks.size());
    std::vector<bool> seen(disks.size(), false);
    for (std::size_t i = 0; i < disks.size(); i++) {
        if (!disks[i].compared || seen[i])
            continue;
        std::vector<std::size_t> group{i};
        for (std::size_t j = i + 1; j < disks.size(); j++)
            if (disks[j].compared && !seen[j] && same_identity(disks[i].id, disks[j].id))
                group.push_back(j);
        if (group.size() == 1)
            continue;
        // The identities in a group are equal, so the first disk's unique id answers for all of
        // them.
        const bool one_unit = names_logical_unit(disks[i].id.unique);
        for (std::size_t j : group) {
            seen[j] = true;
            // The first path keeps its default verdict and goes on being verified. Disks 0 and 2
            // with one "naa=" id leave 0 Alone and give 2 OtherPath with first 0; without a unit
            // id both become LookAlike with first 0.
            if (one_unit && j != i)
                verdicts[j] = {TwinKind::OtherPath, i};
            else if (!one_unit)
                verdicts[j] = {TwinKind::LookAlike, i};
        }
    }
    return verdicts;
}

std::vector<TwinLine> mark_twins() {
    std::vector<Thing*> things;
    std::vector<TwinDisk> disks;
    for (Thing* t = thing_first(); t; t = thing_next(t)) {
        // Marks of an earlier comparison are undone: this one decides afresh.
        if (t->twin == TwinKind::OtherPath)
            t->do_verify = 1;
        // Must come before verify_identity below, which refuses a disk whose twin is not Alone; an
        // old mark would keep the disk out of the comparison.
        t->twin = TwinKind::Alone;
        TwinDisk d;
        d.device = t->block_dev ? t->block_dev : "";
        d.compared = t->do_verify && t->block_dev != nullptr && verify_identity(*t, d.id);
        things.push_back(t);
        disks.push_back(std::move(d));
    }
    const std::vector<TwinVerdict> verdicts = find_twins(disks);

    std::vector<TwinLine> lines;
    for (std::size_t i = 0; i < things.size(); i++) {
        // Each group once, at its first disk.
        std::vector<std::string> paths, alike;
        for (std::size_t j = 0; j < things.size(); j++) {
            // A lone disk's first is 0 by default, so the kind is checked too, or it would be
            // counted into the group of disk 0.
            if (verdicts[j].first != i || verdicts[j].kind == TwinKind::Alone)
                continue;
            (verdicts[j].kind == TwinKind::OtherPath ? paths : alike).push_back(disks[j].device);
        }
        const DiskIdentity& id = disks[i].id;
        if (!paths.empty())
            lines.push_back({TwinKind::OtherPath, disks[i].device, listed(paths), paths.size(), id.serial, id.model});
        for (const std::string& dev : alike) {
            std::vector<std::string> others;
            for (const std::string& other : alike)
                if (other != dev)
                    others.push_back(other);
            lines.push_back({TwinKind::LookAlike, dev, listed(others), others.size(), id.serial, id.model});
        }
    }
    // From here on verify_identity refuses the marked disks, so look-alikes keep no state although
    // do_verify stays set.
    for (std::size_t i = 0; i < things.size(); i++) {
        things[i]->twin = verdicts[i].kind;
        if (verdicts[i].kind == TwinKind::OtherPath)
            things[i]->do_verify = 0;
    }
    return lines;
}

void log_twins(const std::vector<TwinLine>& lines) {
    for (const TwinLine& l : lines) {
        LogDiskScope disk(l.device.c_str(), l.serial.c_str(), l.model.c_str());
        if (l.kind == TwinKind::OtherPath)
            LOGMSG("twins", LOG_INFO_LEVEL,
                   "verifying %s once for its logical unit, also reached as %s (the same model, serial number, "
                   "capacity and unit id): not verified there",
                   l.device.c_str(), l.others.c_str());
        else
            LOGMSG("twins", LOG_INFO_LEVEL,
                   "%s keeps no verify state: %s %s the same model, serial number and capacity, and nothing shows "
                   "them to be one unit",
                   l.device.c_str(), l.others.c_str(), l.count == 1 ? "has" : "have");
    }
}
