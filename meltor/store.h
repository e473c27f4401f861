/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * The file behind our parameter store: "name=value" lines, one parameter a
 * line. Lines that are empty or start with '#' are kept as they are. When a
 * name occurs twice the first line counts, and a commit drops the others.
 */
#ifndef MELTOR_STORE_H
#define MELTOR_STORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Used when MELTOR_STORE is unset or empty. */
#ifndef MELTOR_DEFAULT_STORE
#define MELTOR_DEFAULT_STORE "/var/lib/meltor/params"
#endif

struct store_line {
    char *name;  /* NULL for a kept comment or blank line */
    char *value; /* the value, or the whole raw line when name is NULL */
};

struct store_table {
    struct store_line *lines;
    size_t count;
    size_t capacity;
};

const char *store_path(void);
int store_valid_name(const char *name);
int store_valid_value(const char *value);

/* A missing file is an empty store. Returns a CLI_* code. */
int store_load(const char *path, struct store_table *table);
void store_free(struct store_table *table);
const char *store_lookup(const struct store_table *table, const char *name);
int store_put(struct store_table *table, const char *name, const char *value);

/* One commit under the store's lock: re-read the file, apply the pairs, and
 * replace the file atomically; when every pair already holds its value the
 * file is left untouched. Returns a CLI_* code. */
int store_commit(const char *path, const char *const *names, const char *const *values,
                 size_t count);

#ifdef __cplusplus
}
#endif

#endif /* MELTOR_STORE_H */
