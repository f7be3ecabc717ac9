// Singly linked lists of node pointers: appended at the tail, never
// sorted, one heap cell per entry.
#include <cstdlib>

#include "libcommand.h"

namespace amberw {

// Keeps the cells that link command nodes into trees. The functions that change a list take the
// address of its head, so removing the first cell works like removing a later one. Cells belong to
// the list and are freed here; the nodes they point to are left alone.
int libcommand_list_add_tail(ListCell **head, CommandNode *node) {
    auto *cell = static_cast<ListCell *>(std::malloc(sizeof(ListCell)));
    if (!cell) return 9;
    cell->node = node;
    cell->next = nullptr;
    ListCell **at = head;
    while (*at) at = &(*at)->next;
    *at = cell;
    return 0;
}

void libcommand_list_free(ListCell **head) {
    ListCell *c = *head;
    while (c) {
        ListCell *next = c->next;
        std::free(c);
        c = next;
    }
    *head = nullptr;
}

void libcommand_list_del_tail(ListCell **head) {
    if (!*head) return;
    ListCell **at = head;
    while ((*at)->next) at = &(*at)->next;
    std::free(*at);
    *at = nullptr;
}

void libcommand_list_del_at(ListCell **head, CommandNode *node) {
    // Removes the first entry for node; a second entry for it would stay.
    for (ListCell **at = head; *at; at = &(*at)->next) {
        if ((*at)->node != node) continue;
        ListCell *gone = *at;
        *at = gone->next;
        std::free(gone);
        return;
    }
}

void libcommand_list_del_dup(ListCell **head) {
    for (ListCell *keep = *head; keep; keep = keep->next) {
        ListCell **at = &keep->next;
        while (*at) {
            // The link is not advanced after a removal, as it already holds the next cell: A, A, A
            // becomes A, and A, B, A becomes A, B.
            if ((*at)->node == keep->node) {
                ListCell *gone = *at;
                *at = gone->next;
                std::free(gone);
            } else {
                at = &(*at)->next;
            }
        }
    }
}

int libcommand_list_count(const ListCell *head) {
    int n = 0;
    for (; head; head = head->next) ++n;
    return n;
}

}  // namespace amberw
