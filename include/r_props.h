/* Property trees: a hierarchical settings store of named nodes, each holding
 * a text value or child nodes (and attributes in the XML form), read and
 * changed through cursors. Two forms: the dotted text form and the XML form. */
#ifndef HALV_INCLUDE_R_PROPS_H
#define HALV_INCLUDE_R_PROPS_H

#include "r_bio.h"
#include "r_lib_ctx.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_props_st R_PROPS;
typedef struct r_props_cursor_st R_PROPS_CURSOR;

#define R_PROPS_RES_TYPE 4700  /* resource type of both forms */
#define R_PROPS_FORM_XML 1     /* subtype: XML form */
#define R_PROPS_FORM_TEXT 2    /* subtype: dotted text form */
#define R_PROPS_MODE_ADD 1     /* set only when not set yet */
#define R_PROPS_MODE_REPLACE 2 /* replace what is set */
#define R_PROPS_WRITE_QUOTED 3 /* text form writing: each line as a quoted C string */

/* Limits on what the readers accept. */
#define R_PROPS_NAME_MAX 63       /* bytes of one dotted-path component */
#define R_PROPS_FULL_NAME_MAX 63  /* bytes of a full dotted name written by the text form */
#define R_PROPS_LINE_MAX 511      /* bytes of one text-form line */
#define R_PROPS_XML_MAX 1048576   /* bytes of an XML document */
#define R_PROPS_XML_DEPTH_MAX 128 /* element nesting of an XML document */

/* Makes an empty tree of form R_PROPS_FORM_* found in ctx (memory from mem, else the context's) at *out;
 * 0 or a status. Free it with R_PROPS_free. */
int R_PROPS_new(R_LIB_CTX *ctx, int subtype, R_MEM *mem, R_PROPS **out);
/* Frees the tree and every node (a null is ignored; free its cursors first); always 0. */
int R_PROPS_free(R_PROPS *props);

/* Makes a cursor at the root at *out; 0 or a status. Free it with R_PROPS_cursor_free before the tree. */
int R_PROPS_cursor_new(R_PROPS *props, R_PROPS_CURSOR **out);
/* Frees a cursor (a null is ignored); 0 or a status. */
int R_PROPS_cursor_free(R_PROPS_CURSOR *cursor);
/* Moves the cursor to the root; 0 or R_ERROR_NULL_ARG. */
int R_PROPS_cursor_to_root(R_PROPS_CURSOR *cursor);

/* Text form: goes to or creates a dotted path (no "." adds a child); XML form: adds a child named path.
 * The cursor ends on the node; 0 or a status. */
int R_PROPS_goto_create(R_PROPS_CURSOR *cursor, const char *path);
/* Creates a node under a slash path ("a/b/new"), or the root on an empty tree; 0 or a status. */
int R_PROPS_add_path(R_PROPS *props, const char *path);
/* Deletes the current node and its subtree, moving the cursor to the parent; 0 or a status. */
int R_PROPS_delete(R_PROPS_CURSOR *cursor);
/* Deletes the node at a slash path, or the whole tree when path is the root's name; 0 or a status. */
int R_PROPS_delete_path(R_PROPS *props, const char *path);
/* Sets the current node's name (copied; R_PROPS_MODE_ADD: only when unnamed, R_PROPS_MODE_REPLACE); 0 or a status. */
int R_PROPS_set_name(R_PROPS_CURSOR *cursor, int mode, const char *name);
/* Sets the current node's value (copied; R_PROPS_MODE_ADD: only when it has none, or REPLACE); 0 or a status. */
int R_PROPS_set_value(R_PROPS_CURSOR *cursor, int mode, const char *value);
/* Makes the current node's value the empty text; 0 or a status. */
int R_PROPS_clear_value(R_PROPS_CURSOR *cursor);
/* With names null sets *count to the number of children; else fills names with the first *count child names
 * (the nodes' own texts, valid while the nodes live); 0 or a status. */
int R_PROPS_get_children(R_PROPS_CURSOR *cursor, const char **names, int *count);
/* Sets *out to the current node's name (the node's own text, or null); 0 or a status. */
int R_PROPS_get_name(R_PROPS_CURSOR *cursor, const char **out);
/* Sets *out to the current node's value (the node's own text, or null); 0 or a status. */
int R_PROPS_get_value(R_PROPS_CURSOR *cursor, const char **out);
/* Moves the cursor to the parent; 0 or R_ERROR_NOT_FOUND at the root. */
int R_PROPS_to_parent(R_PROPS_CURSOR *cursor);
/* Moves the cursor to the first child; 0 or R_ERROR_NOT_FOUND when there is none. */
int R_PROPS_to_first_child(R_PROPS_CURSOR *cursor);
/* Moves the cursor to the next sibling; 0 or R_ERROR_NOT_FOUND when there is none. */
int R_PROPS_to_next_sibling(R_PROPS_CURSOR *cursor);
/* Moves along a path from the current node (text form: dotted; XML: slash path with optional attribute
 * selection); 0 or R_ERROR_NOT_FOUND. */
int R_PROPS_walk(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value);
/* As R_PROPS_walk from the root; on failure the cursor stays where it was. */
int R_PROPS_walk_from_root(R_PROPS_CURSOR *cursor, const char *path, const char *attr_name, const char *attr_value);
/* Loads the tree from a byte stream (lines or an XML document, within the R_PROPS_*_MAX limits); 0 or a status. */
int R_PROPS_read(R_PROPS *props, R_BIO *bio);
/* Saves the tree to a byte stream (R_PROPS_WRITE_QUOTED quotes text-form lines; XML ignores mode); 0 or a status. */
int R_PROPS_write(R_PROPS *props, R_BIO *bio, int mode);
/* Text form: names and values of the current subtree as one byte string into buf; *len: size in, bytes out
 * (buf null: length only); 0 or a status. */
int R_PROPS_concat(R_PROPS_CURSOR *cursor, unsigned char *buf, unsigned int *len);
/* Text form: sets value at a dotted path below the current node, creating nodes; 0 or a status. */
int R_PROPS_set_path_value(R_PROPS_CURSOR *cursor, const char *path, const char *value);

/* XML form: sets an attribute (R_PROPS_MODE_ADD: R_ERROR_BAD_DATA when present; REPLACE: replace or add);
 * 0 or a status. */
int R_PROPS_set_attr(R_PROPS_CURSOR *cursor, int mode, const char *name, const char *value);
/* XML form: attribute names, as R_PROPS_get_children for children; 0 or a status. */
int R_PROPS_get_attrs(R_PROPS_CURSOR *cursor, const char **names, int *count);
/* XML form: sets *out to the value of the first attribute of that name (the node's own text; unchanged when
 * absent); 0 or a status. */
int R_PROPS_get_attr(R_PROPS_CURSOR *cursor, const char *name, const char **out);
/* XML form: returns 1 when the current node has the attribute, else 0. */
int R_PROPS_has_attr(R_PROPS_CURSOR *cursor, const char *name);
/* XML form: removes the first attribute of that name; 0 (also when absent) or a status. */
int R_PROPS_remove_attr(R_PROPS_CURSOR *cursor, const char *name);
/* XML form: XML text of the current node at *depth written at buf + *pos (buf null: *pos only advances by the
 * length); 0 or a status. */
int R_PROPS_node_to_xml(R_PROPS_CURSOR *cursor, char *buf, int *depth, unsigned int *pos);
/* XML form: the whole document at *out and *len (an empty tree: 0 and no text); 0 or a status.
 * The caller frees *out with R_PROPS_free_text. */
int R_PROPS_to_xml(R_PROPS *props, char **out, unsigned int *len);
/* Frees a text handed out by R_PROPS_to_xml (a null text is ignored); 0 or R_ERROR_NULL_ARG for a null tree. */
int R_PROPS_free_text(R_PROPS *props, char *text);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_PROPS_H */
