#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gobject/gobject.h"
#include "sim/sim_machine.h"

namespace {

struct Rec {
    GObject obj;
    int id;
    int payload[4];
};

std::vector<int> destroyed;
void rec_destroy(GObject* o) { destroyed.push_back(from_gobject<Rec>(o)->id); }

GObject* seen_by_constructor;
bool constructor_saw_zeroed;
void rec_construct(GObject* o) {
    seen_by_constructor = o;
    auto* r = from_gobject<Rec>(o);
    constructor_saw_zeroed = o->prev == nullptr && o->next == nullptr && o->size == sizeof(Rec) &&
                             o->destructor == rec_destroy && r->id == 0 && r->payload[3] == 0;
}

struct GObjectTest : testing::Test {
    sim::SimMachine m;
    sim::Installed guard{m};
    GObjectList* list = GObjectList_new();
    void SetUp() override { destroyed.clear(); }
    void TearDown() override {
        if (list)
            GObject_delete(as_gobject(list));
    }
    GObject* rec(int id) {
        GObject* o = GObject_new(sizeof(Rec), nullptr, rec_destroy);
        from_gobject<Rec>(o)->id = id;
        return o;
    }
    std::vector<int> ids() {
        std::vector<int> v;
        GObject* prev = nullptr;
        for (GObject* o = list->head; o; o = o->next) {
            EXPECT_EQ(o->prev, prev);
            prev = o;
            v.push_back(from_gobject<Rec>(o)->id);
        }
        EXPECT_EQ(list->tail, prev);
        return v;
    }
    // Runs f, which must end in a misuse report; returns what went to standard error.
    template <class F>
    std::string misuse(F f) {
        testing::internal::CaptureStderr();
        bool aborted = false;
        try {
            f();
        } catch (const sim::Ended& e) {
            aborted = e.how == sim::Ended::Abort;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(aborted);
        return err;
    }
};

TEST_F(GObjectTest, NewIsZeroFilledWithSizeAndDestructor) {
    GObject* o = GObject_new(sizeof(Rec), rec_construct, rec_destroy);
    EXPECT_EQ(seen_by_constructor, o);
    EXPECT_TRUE(constructor_saw_zeroed);
    GObject_delete(o);
    EXPECT_EQ(destroyed.size(), 1u);

    GObject* plain = GObject_new(sizeof(Rec), nullptr, nullptr);
    EXPECT_EQ(plain->destructor, nullptr);
    GObject_delete(plain);  // only frees
    EXPECT_EQ(destroyed.size(), 1u);
}

TEST_F(GObjectTest, AppendInsertRemoveKeepTheLinks) {
    GObject* a = rec(1);
    GObject* b = rec(2);
    GObject* c = rec(3);
    GObjectList_append(list, a);
    EXPECT_EQ(list->head, a);
    EXPECT_EQ(list->tail, a);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->next, nullptr);
    GObjectList_append(list, b);
    GObjectList_insert(list, c);
    EXPECT_EQ(ids(), (std::vector<int>{3, 1, 2}));

    GObjectList_remove(list, c);  // the head
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    GObjectList_remove(list, b);  // the tail
    EXPECT_EQ(ids(), (std::vector<int>{1}));
    GObjectList_remove(list, a);  // the only member
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    for (GObject* o : {a, b, c}) {
        EXPECT_EQ(o->prev, nullptr);
        EXPECT_EQ(o->next, nullptr);
        GObject_delete(o);
    }
}

TEST_F(GObjectTest, InsertAfterAndBefore) {
    GObject* a = rec(1);
    GObject* b = rec(2);
    GObjectList_append(list, a);
    GObjectList_append(list, b);
    GObjectList_insertafter(list, b, rec(3));   // after the tail: new tail
    GObjectList_insertafter(list, a, rec(4));   // in the middle
    GObjectList_insertbefore(list, a, rec(5));  // before the head: new head
    GObjectList_insertbefore(list, b, rec(6));
    EXPECT_EQ(ids(), (std::vector<int>{5, 1, 4, 6, 2, 3}));
}

TEST_F(GObjectTest, DeletingAListDeletesMembersHeadFirst) {
    for (int i = 1; i <= 3; i++)
        GObjectList_append(list, rec(i));
    GObject_delete(as_gobject(list));
    list = nullptr;
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 3}));
}

TEST_F(GObjectTest, MisuseReports) {
    const std::string head = "GObject package\n";
    GObject* a = rec(1);
    GObject* b = rec(2);
    GObjectList_append(list, a);
    GObjectList_append(list, b);
    GObject* loose = rec(9);

    EXPECT_EQ(misuse([] { GObject_delete(nullptr); }), head + "Error: Invalid object \t\tOp: delete\n");
    EXPECT_EQ(misuse([] { GObject_destruct(nullptr); }), head + "Error: Invalid object \t\tOp: destruct\n");
    EXPECT_EQ(misuse([&] { GObjectList_remove(list, nullptr); }), head + "Error: Invalid object \t\tOp: remove\n");
    EXPECT_EQ(misuse([&] { GObjectList_append(list, nullptr); }), head + "Error: Invalid object \t\tOp: insert\n");
    EXPECT_EQ(misuse([&] { GObjectList_insert(list, nullptr); }), head + "Error: Invalid object \t\tOp: insert\n");
    EXPECT_EQ(misuse([&] { GObjectList_append(list, a); }), head + "Error: GObject allready in list\tOp: insert\n");
    EXPECT_EQ(misuse([&] { GObjectList_insert(list, b); }), head + "Error: GObject allready in list\tOp: insert\n");
    EXPECT_EQ(misuse([&] { GObjectList_insertafter(list, a, nullptr); }),
              head + "Error: Invalid object \t\tOp: insertafter\n");
    EXPECT_EQ(misuse([&] { GObjectList_insertafter(list, nullptr, loose); }),
              head + "Error: Invalid p_object \t\tOp: insertafter\n");
    EXPECT_EQ(misuse([&] { GObjectList_insertbefore(list, nullptr, loose); }),
              head + "Error: Invalid n_object \t\tOp: insertafter\n");
    EXPECT_EQ(misuse([&] { GObjectList_insertafter(list, a, b); }),
              head + "Error: GObject allready in list\tOp: insertafter\n");
    EXPECT_EQ(misuse([&] { GObjectList_insertbefore(list, b, a); }),
              head + "Error: GObject allready in list\tOp: insertafter\n");
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));  // untouched by the refused operations

    // Reference members of another list.
    GObjectList* other = GObjectList_new();
    GObject* lone = rec(7);
    GObjectList_append(other, lone);
    GObject* x = rec(10);
    EXPECT_EQ(misuse([&] { GObjectList_insertafter(list, lone, x); }),
              head + "Error: GObject p_object not in list\tOp: insertafter\n");
    lone->next = nullptr;
    x->prev = x->next = nullptr;
    GObject* y = rec(11);
    EXPECT_EQ(misuse([&] { GObjectList_insertbefore(list, lone, y); }),
              head + "Error: GObject n_object not in list\tOp: insertafter\n");
    lone->prev = nullptr;
    y->prev = y->next = nullptr;
    GObject_delete(x);
    GObject_delete(y);
    GObject_delete(as_gobject(other));

    // Deleting a linked record runs its destructor first and does not free it.
    destroyed.clear();
    EXPECT_EQ(misuse([&] { GObject_delete(a); }), head + "Error: GObject is still in list\tOp: delete\n");
    EXPECT_EQ(destroyed, std::vector<int>{1});
    GObject_delete(loose);
}

TEST_F(GObjectTest, InitAndNoop) {
    Rec r{};
    r.obj.prev = r.obj.next = &r.obj;
    r.obj.size = 99;
    GObject_init(&r.obj);
    EXPECT_EQ(r.obj.prev, nullptr);
    EXPECT_EQ(r.obj.next, nullptr);
    EXPECT_EQ(r.obj.size, 99);
    EXPECT_EQ(r.obj.destructor, GObject_destruct);
    GObject_destruct(&r.obj);
    GObject_noop(&r.obj);
}

}  // namespace
