/* Property trees: node model, cursor and the method table shared by the text
 * and XML forms. */
#ifndef HALV_SOURCE_COMMON_PROPS_R_PROPS_INT_H
#define HALV_SOURCE_COMMON_PROPS_R_PROPS_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_props.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Models a property tree as linked nodes and puts one table of function pointers in front of its
   two forms, text and XML. A tree carries its form's table, and a cursor pairs that tree with one
   current node. Most slots act on a cursor, while those for paths, reading and writing mostly take
   the whole tree. Both tables can draw on the shared functions declared at the end; attribute
   access, reading and writing have no shared function here and are left to each form. */
typedef struct r_props_node_st R_PROPS_NODE;

struct r_props_node_st {
    char *name;
    char *value;
    R_PTR_STACK *attrs;    /* R_PROPS_ATTR records, XML form only */
    /* r_props_node_free does not unlink, so a node must leave its parent's stack before it is
       freed, or the stack keeps a dangling pointer. */
    R_PTR_STACK *children; /* R_PROPS_NODE in insertion order */
    /* Nodes have no sibling link: the next sibling can be found only through the parent's
       children. */
    R_PROPS_NODE *parent;
};

typedef struct r_props_attr_st {
    char *name;
    char *value; /* may be null */
} R_PROPS_ATTR;

/* Slots of the method table, in table order; a null slot answers 10011. */
typedef struct r_props_method_st {
    /* Keep the slot order when a table is filled by position. Neighbours such as to_parent and
       to_first_child have the same type, so the compiler would not notice a swap. */
    int (*cursor_new)(R_PROPS *, R_PROPS_CURSOR **);
    int (*cursor_free)(R_PROPS_CURSOR *);
    int (*add)(R_PROPS_CURSOR *, const char *);
    int (*add_path)(R_PROPS *, const char *);
    int (*del)(R_PROPS_CURSOR *);
    int (*delete_path)(R_PROPS *, const char *);
    int (*set_name)(R_PROPS_CURSOR *, int, const char *);
    int (*set_attr)(R_PROPS_CURSOR *, int, const char *, const char *);
    int (*set_value)(R_PROPS_CURSOR *, int, const char *);
    int (*clear_value)(R_PROPS_CURSOR *);
    int (*get_children)(R_PROPS_CURSOR *, const char **, int *);
    int (*get_name)(R_PROPS_CURSOR *, const char **);
    int (*get_value)(R_PROPS_CURSOR *, const char **);
    int (*get_attrs)(R_PROPS_CURSOR *, const char **, int *);
    int (*get_attr)(R_PROPS_CURSOR *, const char *, const char **);
    int (*has_attr)(R_PROPS_CURSOR *, const char *);
    int (*remove_attr)(R_PROPS_CURSOR *, const char *);
    int (*to_parent)(R_PROPS_CURSOR *);
    int (*to_first_child)(R_PROPS_CURSOR *);
    int (*to_next_sibling)(R_PROPS_CURSOR *);
    int (*walk)(R_PROPS_CURSOR *, const char *, const char *, const char *);
    int (*walk_from_root)(R_PROPS_CURSOR *, const char *, const char *, const char *);
    int (*node_to_xml)(R_PROPS_CURSOR *, char *, int *, unsigned int *);
    int (*read)(R_PROPS *, R_BIO *);
    int (*write)(R_PROPS *, R_BIO *, int);
    int (*concat)(R_PROPS_CURSOR *, unsigned char *, unsigned int *);
    int (*set_path_value)(R_PROPS_CURSOR *, const char *, const char *);
} R_PROPS_METHOD;

struct r_props_st {
    const R_PROPS_METHOD *method;
    R_LIB_CTX *ctx;
    /* A node has no link to its tree or memory object, so r_props_node_free takes the tree too. */
    R_MEM *mem;
    R_PROPS_NODE *root;
};

/* Neither tree nor node records its cursors, so deleting a subtree cannot reset other cursors
   standing in it. */
struct r_props_cursor_st {
    R_PROPS *tree;
    R_PROPS_NODE *node;
};

/* The forms' method tables and resource items. */
const R_PROPS_METHOD *r_props_text_method(void);
const R_PROPS_METHOD *r_props_xml_method(void);
/* Both items share type 4700 and differ by subtype. The crypto list names them; the suite list
   does not. */
extern const R_RES_ITEM r_res_item_props_xml;  /* (4700, 1) */
extern const R_RES_ITEM r_res_item_props_text; /* (4700, 2) */

/* Common slots (both forms). */
int r_props_cursor_new(R_PROPS *tree, R_PROPS_CURSOR **out);
int r_props_cursor_free(R_PROPS_CURSOR *cursor);
int r_props_add_child(R_PROPS_CURSOR *cursor, const char *name);
int r_props_add_path(R_PROPS *tree, const char *path);
int r_props_delete(R_PROPS_CURSOR *cursor);
int r_props_delete_path(R_PROPS *tree, const char *path);
int r_props_set_name(R_PROPS_CURSOR *cursor, int mode, const char *name);
int r_props_set_value(R_PROPS_CURSOR *cursor, int mode, const char *value);
int r_props_clear_value(R_PROPS_CURSOR *cursor);
int r_props_get_children(R_PROPS_CURSOR *cursor, const char **names, int *count);
int r_props_get_name(R_PROPS_CURSOR *cursor, const char **out);
int r_props_get_value(R_PROPS_CURSOR *cursor, const char **out);
int r_props_to_parent(R_PROPS_CURSOR *cursor);
int r_props_to_first_child(R_PROPS_CURSOR *cursor);
int r_props_to_next_sibling(R_PROPS_CURSOR *cursor);
/* Fits the walk_from_root slot; the walk slot has the same signature but no shared function here. */
int r_props_walk_from_root(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value);
/* Frees a node's subtree (not unlinking it). */
void r_props_node_free(R_PROPS *tree, R_PROPS_NODE *node);

/* XML parsing of a whole document into the tree. */
int r_xml_parse_document(R_PROPS *tree, const char *text, unsigned int length);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_COMMON_PROPS_R_PROPS_INT_H */
