#include "disk/thing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "disk/ata.h"
#include "disk/nvme.h"
#include "disk/scsi.h"
#include "transport/atalow.h"
#include "transport/nvmelow.h"
#include "util/log.h"
#include "util/util.h"

GObjectList* thing_list = nullptr;

namespace {

constexpr char kModule[] = "thing";

Thing* thing_new() { return GObject_new_record<Thing>(Thing_destroy); }

// Array controllers show up as SCSI disks too; reading them is the controller's business.
bool is_3ware_array(const char* product) {
    for (const char* p : {"9500", "9550", "9650"})
        if (std::strncmp(product, p, 4) == 0)
            return true;
    return false;
}

}  // namespace

Thing* Thing_from_scsi(const char* path, bool watch_smart) {
    SCSIDisk* disk = scsiopen(path);
    if (disk == nullptr)
        return nullptr;
    Thing* t = thing_new();
    t->vendor = xstrdup(disk->vendor);
    t->model = xstrdup(disk->product);
    t->serial = xstrdup(disk->serial);
    t->firmware = xstrdup(disk->revision);
    t->unique_id = xstrdup(disk->unique_id);
    t->capacity = disk->capacity;
    t->do_smart = 0;
    t->do_verify = is_3ware_array(disk->product) ? 0 : 1;
    t->block_dev = xstrdup(path);
    t->smart_dev = xstrdup(path);
    // A 3ware unit's disks are watched through the controller; other kinds than
    // disks have no SMART to watch.
    if (watch_smart && disk->type == 0 && t->do_verify) {
        const ScsiSmartAnswer smart = scsi_smart(disk);
        if (smart.state == ScsiSmart::On || smart.state == ScsiSmart::SatOn) {
            char dev[1024];
            std::snprintf(dev, sizeof dev, "%s -d %s", path, smart.state == ScsiSmart::On ? "scsi" : "sat");
            std::free(t->smart_dev);
            t->smart_dev = xstrdup(dev);
            t->do_smart = 1;
            t->smart_skippable = 1;
        } else {
            t->smart_why = xstrdup(smart.why.c_str());
        }
    }
    GObject_delete(as_gobject(disk));
    return t;
}

Thing* Thing_from_ata_dev(LowDev* dev) {
    ATAIdent* ident = ata_identify(dev);
    if (ident == nullptr)
        return nullptr;
    Thing* t = thing_new();
    t->model = xstrdup(ident->model);
    t->serial = xstrdup(ident->serial);
    t->firmware = xstrdup(ident->firmware);
    t->capacity = ident->capacity;
    t->do_smart = 1;
    t->do_verify = 1;
    GObject_delete(as_gobject(ident));
    return t;
}

Thing* Thing_from_ata(const char* path) {
    Thing* t = Thing_from_ata_dev(ATALOpen(path));
    if (t == nullptr)
        return nullptr;
    char smart[1024];
    std::snprintf(smart, sizeof smart, "%s -d ata", path);
    t->block_dev = xstrdup(path);
    t->smart_dev = xstrdup(smart);
    return t;
}

Thing* Thing_from_nvme(const char* path, std::int32_t controller, std::int32_t do_smart) {
    NVMeIdent* ident = nvme_identify(NVMELOpen(path));
    if (ident == nullptr)
        return nullptr;
    Thing* t = thing_new();
    t->model = xstrdup(ident->model);
    t->serial = xstrdup(ident->serial);
    t->firmware = xstrdup(ident->firmware);
    t->capacity = ident->capacity;
    t->unique_id = xstrdup(ident->unique_id);
    t->do_smart = do_smart;
    t->do_verify = 1;
    char smart[1024];
    std::snprintf(smart, sizeof smart, "/dev/nvme%d -d nvme", controller);
    t->block_dev = xstrdup(path);
    t->smart_dev = xstrdup(smart);
    GObject_delete(as_gobject(ident));
    return t;
}

void Thing_destroy(GObject* object) {
    auto* t = from_gobject<Thing>(object);
    for (char* s : {t->block_dev, t->smart_dev, t->vendor, t->model, t->serial, t->firmware, t->unique_id,
                    t->smart_why})
        std::free(s);
}

void Thing_print(Thing* t) {
    if (t == nullptr)
        return;
    const char* size = size_text(t->capacity);
    LogDiskScope disk(t->block_dev ? t->block_dev : t->smart_dev, t->serial, t->model);
    LOGMSG("Thing_print", LOG_INFO_LEVEL,
           "block=%s smart=%s: vend=%s model=%s serial=%s (fw=%s) %s do_verify=%d do_smart=%d\n",
           none_if_null(t->block_dev), none_if_null(t->smart_dev), none_if_null(t->vendor), none_if_null(t->model),
           none_if_null(t->serial), none_if_null(t->firmware), size, t->do_verify, t->do_smart);
    if (t->smart_why != nullptr)
        LOGMSG("Thing_print", LOG_INFO_LEVEL, "%s: not given to smartd: %s\n", none_if_null(t->block_dev),
               t->smart_why);
}

void Thing_add(Thing* t) {
    if (t == nullptr)
        return;
    if (thing_list == nullptr)
        thing_list = GObjectList_new();
    GObjectList_append(thing_list, as_gobject(t));
}

Thing* thing_first() { return thing_list ? from_gobject<Thing>(thing_list->head) : nullptr; }

Thing* thing_next(Thing* t) { return from_gobject<Thing>(t->obj.next); }

void Thing_print_all() {
    for (Thing* t = thing_first(); t; t = thing_next(t))
        Thing_print(t);
}
