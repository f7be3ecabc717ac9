// Intrusive AVL tree (see avl_tree.h). No locking here: every caller holds
// the lock of the record that owns the root. Nodes are relinked, never copied.
#include "avl_tree.h"

#include <cstdlib>

#include "log.h"

namespace {

// Keeps elements ordered by key through recursive insertion and removal, each returning the new
// top of the subtree, which the caller must store back in its link. A second path removes in bulk:
// traverse_tree's callback marks elements with key 0, delete_removed_nodes unlinks and frees them
// without updating heights, and convert_to_avl_tree then rebuilds balance and heights. Insertion
// and delete_node rely on the stored heights, so they belong before the bulk removal or after the
// rebuild.
int h(const AvlNode *n) {
    return n ? n->height : 0;
}

// Reads just the stored heights of the two children, so these must be right first; callers work
// from the bottom up.
void update_height(AvlNode *n) {
    int l = h(n->left), r = h(n->right);
    n->height = static_cast<uint16_t>(1 + (l > r ? l : r));
}

int balance(const AvlNode *n) {
    return n ? h(n->left) - h(n->right) : 0;
}

}  // namespace

// Needs a left child. The right subtree of y holds the keys between y and x, so it moves under x
// and the order is kept. x is measured before y because it is now y's child.
static AvlNode *rotate_tree_right(AvlNode *x) {
    AvlNode *y = x->left;
    x->left = y->right;
    y->right = x;
    update_height(x);
    update_height(y);
    return y;
}

static AvlNode *rotate_tree_left(AvlNode *x) {
    AvlNode *y = x->right;
    x->right = y->left;
    y->left = x;
    update_height(x);
    update_height(y);
    return y;
}

AvlNode *insert_node_to_tree(AvlNode *root, AvlNode *node, int *status) {
    if (!node) return root;
    // The empty spot is found: the node becomes this subtree, and its preset height of 1 is what
    // the levels above measure.
    if (!root) return node;
    if (node->key < root->key) {
        root->left = insert_node_to_tree(root->left, node, status);
    } else if (node->key > root->key) {
        root->right = insert_node_to_tree(root->right, node, status);
    } else {
        LOG_ERR("Duplicate entry to tree.Ignoring.");
        *status = -1;
        return root;
    }
    update_height(root);
    // Inserting 30, 10, 20 gives 30 a balance of 2; 20 is above the left child's 10, so 10 is
    // rotated left, then 30 right, and 20 ends on top.
    int b = balance(root);
    // Single or double rotation is chosen by the inserted key against the
    // heavy child's key; an equal key (a refused duplicate) rotates nothing.
    if (b > 1) {
        if (node->key < root->left->key) return rotate_tree_right(root);
        if (node->key > root->left->key) {
            root->left = rotate_tree_left(root->left);
            return rotate_tree_right(root);
        }
    } else if (b < -1) {
        if (node->key > root->right->key) return rotate_tree_left(root);
        if (node->key < root->right->key) {
            root->right = rotate_tree_right(root->right);
            return rotate_tree_left(root);
        }
    }
    return root;
}

static AvlNode *create_new_node(uint64_t key) {
    auto *n = static_cast<AvlNode *>(calloc(1, sizeof(AvlNode)));
    if (!n) {
        LOG_ERR("Failed to allocate new node for AVL tree");
        return nullptr;
    }
    n->key = key;
    n->height = 1;
    return n;
}

AvlNode *insert_to_tree(AvlNode *root, const void *value, int *status) {
    *status = 0;
    AvlNode *n = create_new_node(reinterpret_cast<uintptr_t>(value));
    if (!n) {
        LOG_ERR("Failed to allocate node");
        *status = -1;
        return root;
    }
    root = insert_node_to_tree(root, n, status);
    // The refused node was not linked, so it is still owned here.
    if (*status == -1) {
        LOG_ERR("Failed to insert node to tree");
        free(n);
    }
    return root;
}

static AvlNode *rebalance(AvlNode *n) {
    update_height(n);
    int b = balance(n);
    // Here the heavy child's own balance decides; ties take the single rotation.
    if (b > 1) {
        if (balance(n->left) < 0) n->left = rotate_tree_left(n->left);
        return rotate_tree_right(n);
    }
    if (b < -1) {
        if (balance(n->right) > 0) n->right = rotate_tree_right(n->right);
        return rotate_tree_left(n);
    }
    return n;
}

// Each level on the way back up from the removed node is rebalanced, as a removal can shorten the
// subtree at more than one level.
AvlNode *delete_node(AvlNode *root, uint64_t key, int *status) {
    if (!root) return nullptr;
    if (key < root->key) {
        root->left = delete_node(root->left, key, status);
        return rebalance(root);
    }
    if (key > root->key) {
        root->right = delete_node(root->right, key, status);
        return rebalance(root);
    }
    AvlNode *replacement;
    if (!root->left || !root->right) {
        replacement = root->left ? root->left : root->right;
        free(root);
        if (status) *status = 0;
    } else if (!root->right->left) {
        replacement = root->right;
        replacement->left = root->left;
        free(root);
        if (status) *status = 0;
    } else {
        // Swap the node with its in-order successor by relinking, so the
        // successor element keeps its address; then remove the node from its
        // new place (the leftmost of the right subtree).
        AvlNode *parent = root->right;
        AvlNode *s = parent->left;
        while (s->left) {
            parent = s;
            s = s->left;
        }
        AvlNode *s_right = s->right;
        s->left = root->left;
        s->right = root->right;
        parent->left = root;
        root->left = nullptr;
        root->right = s_right;
        // The old node takes the successor's key, so the search below ends at it and frees it, not
        // s. Removing 20 when 25 is the leftmost key on the right: the 25 element moves to the
        // top, the old node carries the key 25 in its former place, and the recursive call removes
        // that one and rebalances the path.
        root->key = s->key;
        s->right = delete_node(s->right, s->key, status);
        replacement = s;
    }
    return replacement ? rebalance(replacement) : nullptr;
}

AvlNode *search_tree(AvlNode *root, uint64_t key) {
    while (root && root->key != key) root = key > root->key ? root->right : root->left;
    return root;
}

void traverse_tree(AvlNode *root, void (*cb)(AvlNode *, void *), void *arg) {
    if (!root) return;
    traverse_tree(root->left, cb, arg);
    traverse_tree(root->right, cb, arg);
    if (cb) cb(root, arg);
}

void free_tree(AvlNode *root) {
    if (!root) return;
    free_tree(root->left);
    free_tree(root->right);
    free(root);
}

int get_tree_size(AvlNode *root) {
    return root ? 1 + get_tree_size(root->left) + get_tree_size(root->right) : 0;
}

// Plain search-tree removal of the key-0 node at the top of `n` (its
// descendants are already clean); no rebalancing, heights left stale.
static AvlNode *bst_delete_node(AvlNode *n) {
    if (!n) return nullptr;
    if (n->key != 0) {
        // 0 is the smallest key: a marked node can only lie on the left path.
        n->left = bst_delete_node(n->left);
        return n;
    }
    // The same three shapes as in delete_node, but the successor is moved straight up, since no
    // level has to be rebalanced.
    AvlNode *r;
    if (!n->left || !n->right) {
        r = n->left ? n->left : n->right;
    } else if (!n->right->left) {
        r = n->right;
        r->left = n->left;
    } else {
        AvlNode *parent = n->right;
        r = parent->left;
        while (r->left) {
            parent = r;
            r = r->left;
        }
        parent->left = r->right;
        r->left = n->left;
        r->right = n->right;
    }
    free(n);
    return r;
}

AvlNode *delete_removed_nodes(AvlNode *root, AvlNode *n) {
    if (!root || !n) return nullptr;
    // Children come first: once both sides hold no marked node, the replacement pulled up for a
    // marked child is itself unmarked and one removal is enough.
    n->left = delete_removed_nodes(root, n->left);
    n->right = delete_removed_nodes(root, n->right);
    if (n->left && n->left->key == 0) n->left = bst_delete_node(n->left);
    if (n->right && n->right->key == 0) n->right = bst_delete_node(n->right);
    // The top has no parent call that could remove it, so it is handled here.
    if (n == root && n->key == 0) return bst_delete_node(n);
    return n;
}

static void store_bst_nodes(AvlNode *n, AvlNode **arr, int *i) {
    if (!n) return;
    store_bst_nodes(n->left, arr, i);
    arr[(*i)++] = n;
    store_bst_nodes(n->right, arr, i);
}

static AvlNode *build_avl_tree_internal(AvlNode **arr, int lo, int hi) {
    if (lo > hi) return nullptr;
    // With 6 elements the middle is index 2, leaving 0 to 1 on the left and 3 to 5 on the right;
    // the halves differ by at most one element, which keeps the heights within one.
    int mid = lo + (hi - lo) / 2;
    AvlNode *n = arr[mid];
    n->left = build_avl_tree_internal(arr, lo, mid - 1);
    n->right = build_avl_tree_internal(arr, mid + 1, hi);
    update_height(n);
    return n;
}

AvlNode *convert_to_avl_tree(AvlNode *root) {
    if (!root) return nullptr;
    int n = get_tree_size(root);
    auto **arr = static_cast<AvlNode **>(calloc(static_cast<size_t>(n), sizeof(AvlNode *)));
    if (!arr) {
        LOG_ERR("Failed to allocate nodes");
        return root;
    }
    int i = 0;
    store_bst_nodes(root, arr, &i);
    AvlNode *out = build_avl_tree_internal(arr, 0, n - 1);
    free(arr);
    return out;
}
