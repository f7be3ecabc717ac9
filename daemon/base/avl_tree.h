/* The daemon's one keyed collection: an intrusive AVL tree whose elements
 * begin with an AvlNode header. The tree has no lock and no count; the owner
 * of the root pointer locks around every call. Removal relinks nodes and
 * never moves an element, so element addresses stay valid. */
#ifndef AW_DAEMON_AVL_TREE_H
#define AW_DAEMON_AVL_TREE_H

#include <cstdint>

struct AvlNode {
    uint64_t key;  /* unique in its tree; 0 marks a lazily removed element */
    uint64_t word; /* belongs to the element kind; the tree never touches it */
    AvlNode *left;
    AvlNode *right;
    uint16_t height; /* 1 for a leaf */
};

/* Element kinds put the header first and are allocated with malloc/calloc:
 * the tree releases removed elements with free(). */

/* Links `node` (key set, children null, height 1). A duplicate key leaves the
 * tree unchanged, sets *status to -1 and the element stays the caller's; on
 * success *status is untouched. Returns the new root. */
AvlNode *insert_node_to_tree(AvlNode *root, AvlNode *node, int *status);

/* Inserts a zero-filled bare node keyed by the value's bits. *status is 0 on
 * success, -1 on a duplicate or no memory. */
AvlNode *insert_to_tree(AvlNode *root, const void *value, int *status);

/* Removes and frees the element with `key`; *status := 0 when found (status
 * may be null). An absent key leaves the tree and *status as they were. */
AvlNode *delete_node(AvlNode *root, uint64_t key, int *status);

AvlNode *search_tree(AvlNode *root, uint64_t key);

/* Post-order walk (left, right, node). The callback must not change the
 * tree's shape; it may set an element's key to 0 to mark it for removal. */
void traverse_tree(AvlNode *root, void (*cb)(AvlNode *node, void *arg), void *arg);

/* Frees every element, children before their parent. */
void free_tree(AvlNode *root);

/* Removes and frees every element whose key is 0; call with (root, root).
 * The result is a valid search tree but may be unbalanced. */
AvlNode *delete_removed_nodes(AvlNode *root, AvlNode *subtree);

/* Rebuilds a height-balanced tree of the same elements. Without memory for
 * the temporary array the old (valid, unbalanced) root is returned. */
AvlNode *convert_to_avl_tree(AvlNode *root);

/* Number of elements. */
int get_tree_size(AvlNode *root);

#endif
