#include "gobject/gobject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/machine.h"
#include "util/util.h"

namespace {

[[noreturn]] void misuse(const char* message) {
    std::fputs("GObject package\n", stderr);
    std::fputs(message, stderr);
    std::fflush(stderr);
    sk::end_abort();
}

bool linked(const GObject* o) { return o->prev != nullptr || o->next != nullptr; }

}  // namespace

GObject* GObject_new(std::int32_t size, GObjectFn constructor, GObjectFn destructor) {
    auto* o = static_cast<GObject*>(xalloc(static_cast<std::uint64_t>(size)));
    std::memset(o, 0, static_cast<std::size_t>(size));
    o->size = size;
    o->destructor = destructor;
    if (constructor)
        constructor(o);
    return o;
}

void GObject_delete(GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: delete\n");
    if (object->destructor)
        object->destructor(object);
    if (linked(object))
        misuse("Error: GObject is still in list\tOp: delete\n");
    std::free(object);
}

void GObject_init(GObject* object) {
    object->next = nullptr;
    object->prev = nullptr;
    object->destructor = GObject_destruct;
}

void GObject_destruct(GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: destruct\n");
}

void GObject_noop(GObject*) {}

GObjectList* GObjectList_new() {
    auto* list = static_cast<GObjectList*>(xalloc(sizeof(GObjectList)));
    std::memset(list, 0, sizeof *list);
    list->obj.size = static_cast<std::int32_t>(sizeof(GObjectList));
    list->obj.destructor = GObjectList_destroy;
    return list;
}

void GObjectList_destroy(GObject* object) {
    auto* list = from_gobject<GObjectList>(object);
    while (list->head) {
        GObject* member = list->head;
        GObjectList_remove(list, member);
        GObject_delete(member);
    }
}

void GObjectList_append(GObjectList* list, GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: insert\n");
    if (linked(object))
        misuse("Error: GObject allready in list\tOp: insert\n");
    object->next = nullptr;
    object->prev = list->tail;
    if (list->tail)
        list->tail->next = object;
    list->tail = object;
    if (list->head == nullptr)
        list->head = object;
}

void GObjectList_insert(GObjectList* list, GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: insert\n");
    if (linked(object))
        misuse("Error: GObject allready in list\tOp: insert\n");
    object->prev = nullptr;
    object->next = list->head;
    if (list->head)
        list->head->prev = object;
    list->head = object;
    if (list->tail == nullptr)
        list->tail = object;
}

void GObjectList_remove(GObjectList* list, GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: remove\n");
    if (object->prev)
        object->prev->next = object->next;
    else
        list->head = object->next;
    if (object->next)
        object->next->prev = object->prev;
    else
        list->tail = object->prev;
    object->prev = nullptr;
    object->next = nullptr;
}

void GObjectList_insertafter(GObjectList* list, GObject* p_object, GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: insertafter\n");
    if (p_object == nullptr)
        misuse("Error: Invalid p_object \t\tOp: insertafter\n");
    if (linked(object))
        misuse("Error: GObject allready in list\tOp: insertafter\n");
    object->prev = p_object;
    object->next = p_object->next;
    p_object->next = object;
    if (object->next)
        object->next->prev = object;
    else if (list->tail == p_object)
        list->tail = object;
    else
        misuse("Error: GObject p_object not in list\tOp: insertafter\n");
}

void GObjectList_insertbefore(GObjectList* list, GObject* n_object, GObject* object) {
    if (object == nullptr)
        misuse("Error: Invalid object \t\tOp: insertafter\n");
    if (n_object == nullptr)
        misuse("Error: Invalid n_object \t\tOp: insertafter\n");
    if (linked(object))
        misuse("Error: GObject allready in list\tOp: insertafter\n");
    object->next = n_object;
    object->prev = n_object->prev;
    n_object->prev = object;
    if (object->prev)
        object->prev->next = object;
    else if (list->head == n_object)
        list->head = object;
    else
        misuse("Error: GObject n_object not in list\tOp: insertafter\n");
}
