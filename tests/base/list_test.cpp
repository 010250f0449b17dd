/*
 * Exercises the intrusive list, whose links live inside the nodes, so the lists own nothing and
 * the nodes are plain locals. Values flattens a list into a vector, which lets the tests compare
 * order in one step.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/list.h"

namespace {

struct Node {
  int Value;
  LIST_ENTRY Link;
};

std::vector<int> Values(LIST_ENTRY* head) {
  std::vector<int> v;
  for (Node* n : LIST_RANGE(head, Node, Link)) v.push_back(n->Value);
  return v;
}

TEST(List, InsertRemoveAndOrder) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  Node a{1, {}}, b{2, {}}, c{3, {}};
  InsertTailList(&head, &a.Link);
  InsertTailList(&head, &b.Link);
  InsertHeadList(&head, &c.Link);
  EXPECT_EQ(Values(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(CountListEntriesSlow(&head), 3u);
  // Removal returns the entry that followed: in 3, 1, 2, taking out 1 gives the link of 2.
  EXPECT_EQ(RemoveEntryList(&a.Link), &b.Link);
  EXPECT_EQ(Values(&head), (std::vector<int>{3, 2}));
  MarkUnlinked(&a.Link);
  EXPECT_FALSE(IsLinked(&a.Link));
  EXPECT_TRUE(IsLinked(&b.Link));
}

TEST(List, RangeToleratesRemovalOfCurrent) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Node nodes[5];
  for (int i = 0; i < 5; ++i) {
    nodes[i].Value = i;
    InsertTailList(&head, &nodes[i].Link);
  }
  for (Node* n : LIST_RANGE(&head, Node, Link)) {
    // Removing 0, 2 and 4 covers the first, a middle and the last node while the walk stands on
    // them.
    if (n->Value % 2 == 0) RemoveEntryList(&n->Link);
  }
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
}

TEST(List, SpliceKeepsOrderAndEmptiesSource) {
  LIST_ENTRY to, from;
  InitializeListHead(&to);
  InitializeListHead(&from);
  Node a{1, {}}, b{2, {}}, c{3, {}};
  InsertTailList(&to, &a.Link);
  InsertTailList(&from, &b.Link);
  InsertTailList(&from, &c.Link);
  SpliceTailList(&to, &from);
  EXPECT_EQ(Values(&to), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(IsListEmpty(&from));
  SpliceTailList(&to, &from);  // empty source changes nothing
  EXPECT_EQ(Values(&to), (std::vector<int>{1, 2, 3}));
  // The forward walk in Values never reads the head's BackLink, so the tail is checked separately.
  EXPECT_EQ(to.BackLink, &c.Link);
}

}  // namespace
