// The object header carried by every heap record, and intrusive lists of them.
#pragma once

#include <cstdint>

struct GObject;
using GObjectFn = void (*)(GObject*);

struct GObject {
    GObject* prev;
    GObject* next;
    std::int32_t size;
    GObjectFn destructor;
};

struct GObjectList {
    GObject obj;
    GObject* head;
    GObject* tail;
};

GObject* GObject_new(std::int32_t size, GObjectFn constructor, GObjectFn destructor);
void GObject_delete(GObject* object);
void GObject_init(GObject* object);
void GObject_destruct(GObject* object);
void GObject_noop(GObject* object);

GObjectList* GObjectList_new();
void GObjectList_destroy(GObject* list);
void GObjectList_append(GObjectList* list, GObject* object);
void GObjectList_insert(GObjectList* list, GObject* object);
void GObjectList_remove(GObjectList* list, GObject* object);
void GObjectList_insertafter(GObjectList* list, GObject* p_object, GObject* object);
void GObjectList_insertbefore(GObjectList* list, GObject* n_object, GObject* object);

// Record kinds start with a GObject member named `obj`; these convert both ways.
template <class T>
GObject* as_gobject(T* record) {
    return record ? &record->obj : nullptr;
}
template <class T>
T* from_gobject(GObject* object) {
    return reinterpret_cast<T*>(object);
}
// A new zero-filled record of kind T with the no-op constructor.
template <class T>
T* GObject_new_record(GObjectFn destructor) {
    return from_gobject<T>(GObject_new(static_cast<std::int32_t>(sizeof(T)), GObject_noop, destructor));
}
