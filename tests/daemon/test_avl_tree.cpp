// The intrusive AVL tree: shapes from known sequences, a randomised model
// test against std::map (order, balance, element addresses, payloads), lazy
// removal and rebuild, walks and the duplicate rules. Double frees and leaks
// of removed elements are caught by the sanitizer run of these tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "avl_tree.h"
#include "daemon_test_util.h"

namespace {

// The header sits at offset zero, so an AvlNode pointer handed back by the tree can be cast
// straight to its Elem, as the removal test does to reach the payload.
struct Elem {
    AvlNode node;  // header first, as every element kind of the daemon
    uint64_t payload;
};

// calloc leaves both child links null, so with height 1 the element is a valid leaf. It belongs to
// the caller until an insert accepts it.
Elem *make(uint64_t key) {
    auto *e = static_cast<Elem *>(calloc(1, sizeof(Elem)));
    e->node.key = key;
    e->node.height = 1;
    // Derived from the key so that a later check needs no second table: key 5 gives
    // 0x5a5a5a5a5a5a5a5f, and a payload that drifted from its key shows up.
    e->payload = key ^ 0x5a5a5a5a5a5a5a5aull;
    return e;
}

// Inserts in list order, which decides the rotations. Keys must be distinct: a repeat sets status
// to -1, fails the expectation here and leaves the refused element without an owner.
AvlNode *build(std::initializer_list<uint64_t> keys) {
    AvlNode *root = nullptr;
    for (uint64_t k : keys) {
        int status = 0;
        root = insert_node_to_tree(root, &make(k)->node, &status);
        EXPECT_EQ(status, 0);
    }
    return root;
}

// "k(left,right)" with "-" for an empty subtree.
std::string shape(const AvlNode *n) {
    if (!n) return "-";
    // A leaf prints as its bare key, so a dash appears only beside a real sibling: 6 with just a
    // right child 7 reads "6(-,7)".
    if (!n->left && !n->right) return std::to_string(n->key);
    return std::to_string(n->key) + "(" + shape(n->left) + "," + shape(n->right) + ")";
}

// Checks order and, when `balanced`, the height invariant; returns the height.
int check(const AvlNode *n, bool balanced, const uint64_t *lo, const uint64_t *hi) {
    if (!n) return 0;
    // Null means no bound on that side. The comparisons are strict, so equal keys fail too.
    if (lo) {
        EXPECT_GT(n->key, *lo);
    }
    if (hi) {
        EXPECT_LT(n->key, *hi);
    }
    // Each step narrows one bound and passes the other down, so a key misplaced deep in a subtree
    // is caught against distant ancestors. In 4(2(1,3),6(5,7)), key 3 must lie above 2 and below
    // 4.
    int l = check(n->left, balanced, lo, &n->key);
    int r = check(n->right, balanced, &n->key, hi);
    if (balanced) {
        // The stored height is compared with one recomputed from the links, counting an empty
        // subtree as 0 and a leaf as 1.
        EXPECT_EQ(n->height, 1 + std::max(l, r)) << "key " << n->key;
        EXPECT_LE(std::abs(l - r), 1) << "key " << n->key;
    }
    return 1 + std::max(l, r);
}

// In-order walk, so a valid search tree yields its nodes in ascending key order, the same order in
// which std::map iterates. Results are appended, so the vector must start empty.
void collect(AvlNode *n, std::vector<AvlNode *> &out) {
    if (!n) return;
    collect(n->left, out);
    out.push_back(n);
    collect(n->right, out);
}

TEST(AvlTree, ShapesFromInsertionOrder) {
    struct Row {
        std::initializer_list<uint64_t> keys;
        const char *shape;
    } rows[] = {
        {{5}, "5"},
        {{1, 2, 3}, "2(1,3)"},  // one left rotation
        {{3, 2, 1}, "2(1,3)"},
        {{3, 1, 2}, "2(1,3)"},  // double rotation chosen by the inserted key
        {{1, 3, 2}, "2(1,3)"},
        {{4, 2, 6, 1, 3, 5, 7}, "4(2(1,3),6(5,7))"},
        {{1, 2, 3, 4, 5, 6, 7}, "4(2(1,3),6(5,7))"},
        // Unsigned order: the top bit sorts after every key without it.
        {{0x8000000000000000ull, 1, 2}, "2(1,9223372036854775808)"},
    };
    for (auto &r : rows) {
        AvlNode *root = build(r.keys);
        EXPECT_EQ(shape(root), r.shape);
        // The shape string shows only keys and links; this also verifies the stored heights.
        check(root, true, nullptr, nullptr);
        free_tree(root);
    }
}

TEST(AvlTree, DuplicateInsertIsRefusedAndLeavesTheTree) {
    awtest::TempDir dir;
    awtest::LogFile log(dir.path());
    AvlNode *root = build({10, 5, 15, 3});
    std::vector<uint16_t> heights;
    // Addresses and heights are saved before the refused insert, so any relinking or height update
    // made on the way to the duplicate would show.
    std::vector<AvlNode *> before;
    collect(root, before);
    for (auto *n : before) heights.push_back(n->height);

    Elem *dup = make(5);
    int status = 0;
    AvlNode *after = insert_node_to_tree(root, &dup->node, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(after, root);
    std::vector<AvlNode *> nodes;
    collect(after, nodes);
    // Must stop the test on a mismatch, because the loop below indexes heights by position in this
    // list.
    ASSERT_EQ(nodes, before);
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]->height, heights[i]);
    EXPECT_NE(log.text().find("amberWard ERR: insert_node_to_tree: Duplicate entry to "
                              "tree.Ignoring.\n"),
              std::string::npos);
    free(dup);  // a refused element stays the caller's

    // A null element changes nothing.
    EXPECT_EQ(insert_node_to_tree(root, nullptr, &status), root);
    free_tree(root);
}

TEST(AvlTree, BareNodes) {
    awtest::TempDir dir;
    awtest::LogFile log(dir.path());
    int values[3];
    AvlNode *root = nullptr;
    // Starts at a value the call does not report, so the 0 seen afterwards proves that status was
    // written.
    int status = 7;
    for (int &v : values) {
        root = insert_to_tree(root, &v, &status);
        EXPECT_EQ(status, 0);
    }
    // The key of a bare node is the numeric value of the pointer passed in, so inserting the same
    // address twice is a duplicate.
    AvlNode *n = search_tree(root, reinterpret_cast<uintptr_t>(&values[1]));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->word, 0u);
    root = insert_to_tree(root, &values[1], &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(get_tree_size(root), 3);
    // One refused insert logs two messages, the inner function's and then the wrapper's.
    std::string text = log.text();
    EXPECT_NE(text.find("insert_node_to_tree: Duplicate entry to tree.Ignoring.\n"),
              std::string::npos);
    EXPECT_NE(text.find("insert_to_tree: Failed to insert node to tree\n"), std::string::npos);
    free_tree(root);
}

TEST(AvlTree, RemovalRelinksAndKeepsAddresses) {
    // Removing a two-child root whose successor is deeper: the successor
    // element moves up by relinking and keeps its address and payload.
    AvlNode *root = build({4, 2, 6, 1, 3, 5, 7});
    std::map<uint64_t, AvlNode *> before;
    for (uint64_t k = 1; k <= 7; ++k) before[k] = search_tree(root, k);
    AvlNode *succ = before[5];
    int status = -1;
    // The successor of 4 is 5, the leftmost node of the right subtree 6(5,7). Moving it up leaves
    // 6 with only its right child 7.
    root = delete_node(root, 4, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(root, succ);
    EXPECT_EQ(reinterpret_cast<Elem *>(succ)->payload, 5 ^ 0x5a5a5a5a5a5a5a5aull);
    EXPECT_EQ(shape(root), "5(2(1,3),6(-,7))");
    check(root, true, nullptr, nullptr);
    for (auto &[key, node] : before) {
        // Key 4 has left the tree, so its saved pointer must not be used.
        if (key != 4) {
            EXPECT_EQ(search_tree(root, key), node) << key;
        }
    }

    // Absent key: same tree, status untouched; null status is allowed.
    status = 42;
    EXPECT_EQ(delete_node(root, 99, &status), root);
    EXPECT_EQ(status, 42);
    root = delete_node(root, 1, nullptr);
    EXPECT_EQ(search_tree(root, 1), nullptr);
    EXPECT_EQ(delete_node(nullptr, 1, &status), nullptr);
    free_tree(root);
}

TEST(AvlTree, RandomisedAgainstAModel) {
    // A fixed seed makes a failing sequence repeatable.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 20; ++round) {
        std::map<uint64_t, Elem *> model;
        AvlNode *root = nullptr;
        // Small key ranges give duplicates and misses; the top bit tests the
        // unsigned order.
        uint64_t range = round % 2 ? 64 : 4096;
        for (int op = 0; op < 2000; ++op) {
            // Keys start at 1 because 0 is the removal mark in this tree. With range 64 and the
            // optional top bit there are at most 128 distinct keys, so 2000 operations collide
            // often.
            uint64_t key = 1 + rng() % range;
            if (rng() & 1) key |= 0x8000000000000000ull;
            switch (rng() % 3) {
                case 0: {
                    Elem *e = make(key);
                    int status = 0;
                    root = insert_node_to_tree(root, &e->node, &status);
                    // The model changes only when the tree accepts the element; a refused one is
                    // still owned here and is freed at once.
                    if (model.count(key)) {
                        EXPECT_EQ(status, -1);
                        free(e);
                    } else {
                        EXPECT_EQ(status, 0);
                        model[key] = e;
                    }
                    break;
                }
                case 1: {
                    // 9 is a sentinel: delete_node writes 0 when it removes a key and leaves
                    // status alone on a miss, matching the 1 or 0 that erase returns.
                    int status = 9;
                    root = delete_node(root, key, &status);
                    EXPECT_EQ(status, model.erase(key) ? 0 : 9);
                    break;
                }
                default: {
                    auto it = model.find(key);
                    EXPECT_EQ(search_tree(root, key),
                              it == model.end() ? nullptr : &it->second->node);
                }
            }
        }
        check(root, true, nullptr, nullptr);
        std::vector<AvlNode *> nodes;
        collect(root, nodes);
        ASSERT_EQ(nodes.size(), model.size());
        size_t i = 0;
        for (auto &[key, elem] : model) {
            EXPECT_EQ(nodes[i], &elem->node);  // the same element at the same address
            EXPECT_EQ(elem->node.key, key);
            EXPECT_EQ(elem->payload, key ^ 0x5a5a5a5a5a5a5a5aull);
            ++i;
        }
        free_tree(root);
    }
}

// Zeroing the key marks a node for delete_removed_nodes. The original key is saved first, since
// the model needs it. Until the marked nodes are pruned the tree is out of order, so it must not
// be searched.
void mark_if_odd(AvlNode *n, void *arg) {
    auto *marked = static_cast<std::vector<uint64_t> *>(arg);
    if (n->key % 2) {
        marked->push_back(n->key);
        n->key = 0;
    }
}

void mark_all(AvlNode *n, void *) {
    n->key = 0;
}

TEST(AvlTree, LazyRemovalAndRebuild) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 50; ++round) {
        AvlNode *root = nullptr;
        std::map<uint64_t, AvlNode *> model;
        int n = 1 + static_cast<int>(rng() % 300);
        for (int i = 0; i < n; ++i) {
            uint64_t key = 1 + rng() % 1000;
            // Skipping repeats keeps every insert successful, so the model may end up with fewer
            // than n entries.
            if (model.count(key)) continue;
            Elem *e = make(key);
            int status = 0;
            root = insert_node_to_tree(root, &e->node, &status);
            model[key] = &e->node;
        }
        std::vector<uint64_t> marked;
        traverse_tree(root, mark_if_odd, &marked);
        for (uint64_t k : marked) model.erase(k);
        // Pruning comes before rebuilding: the zero keys must be gone before order can be checked
        // or the tree balanced.
        root = delete_removed_nodes(root, root);
        check(root, false, nullptr, nullptr);  // a search tree, maybe unbalanced
        root = convert_to_avl_tree(root);
        check(root, true, nullptr, nullptr);
        std::vector<AvlNode *> nodes;
        collect(root, nodes);
        ASSERT_EQ(nodes.size(), model.size());
        size_t i = 0;
        // The rebuild must relink the surviving elements, not copy them, so the addresses are
        // compared and not just the keys.
        for (auto &[key, node] : model) EXPECT_EQ(nodes[i++], node);
        free_tree(root);
    }

    AvlNode *root = build({5, 3, 8, 1, 4, 7, 9});
    traverse_tree(root, mark_all, nullptr);
    // With every node marked, the result is an empty tree and nothing is left to free.
    EXPECT_EQ(delete_removed_nodes(root, root), nullptr);
    EXPECT_EQ(delete_removed_nodes(nullptr, nullptr), nullptr);
}

TEST(AvlTree, RebuildOfSevenAndOfNothing) {
    // A degenerate chain (as lazy removal may leave) becomes balanced.
    AvlNode *root = nullptr;
    // Counting down and hanging the previous root on the right gives the chain 1, 2, up to 7.
    // Every node still claims height 1, so the rebuild has to set heights as well as links.
    for (uint64_t k = 7; k >= 1; --k) {
        Elem *e = make(k);
        e->node.right = root;
        root = &e->node;
    }
    root = convert_to_avl_tree(root);
    EXPECT_EQ(shape(root), "4(2(1,3),6(5,7))");
    EXPECT_EQ(root->height, 3);
    for (uint64_t leaf : {1, 3, 5, 7}) EXPECT_EQ(search_tree(root, leaf)->height, 1);
    EXPECT_EQ(convert_to_avl_tree(nullptr), nullptr);
    free_tree(root);
}

void record(AvlNode *n, void *arg) {
    static_cast<std::vector<uint64_t> *>(arg)->push_back(n->key);
}

TEST(AvlTree, PostOrderWalk) {
    AvlNode *root = build({4, 2, 6, 1, 3, 5, 7});
    std::vector<uint64_t> seen;
    traverse_tree(root, record, &seen);
    // Children come before their parent, so the root 4 is last.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3, 2, 5, 7, 6, 4}));
    // A null callback is accepted and leaves the tree as it was.
    traverse_tree(root, nullptr, nullptr);
    EXPECT_EQ(shape(root), "4(2(1,3),6(5,7))");
    EXPECT_EQ(get_tree_size(root), 7);
    free_tree(root);
}

}  // namespace
