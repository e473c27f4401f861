/* SPDX-License-Identifier: BSD-3-Clause */
#define _GNU_SOURCE
#include "store.h"

#include "meltor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Keeps the parameters in a text file that is read whole into a table of lines, changed in memory
   and written back whole. store_commit runs that cycle under an exclusive lock, while store_load
   by itself takes none: the rename swaps the file in one step, so a reader opens either the old
   content or the new. The table owns its strings, and it keeps the order of the lines so that
   comments stay in place. */
const char *store_path(void)
{
    const char *p = getenv("MELTOR_STORE");
    return p && *p ? p : MELTOR_DEFAULT_STORE;
}

/* Refuses what would not read back as the same name: a leading '#' makes a comment, '=' ends the
   name early, a line break splits the line. The length limit leaves room for the NUL: 127 bytes at
   most. */
int store_valid_name(const char *name)
{
    if (!name || !*name || *name == '#' || strlen(name) >= CLI_MAX_NAME)
        return 0;
    return strpbrk(name, "=\n\r") == NULL;
}

/* '=' is allowed, since store_load splits at the first one only. An empty value is valid; NULL is
   not. */
int store_valid_value(const char *value)
{
    return value && strlen(value) < CLI_MAX_VALUE && strpbrk(value, "\n\r") == NULL;
}

/* Leaves an empty table, so a second call does nothing: store_commit calls this again after a
   failed store_load has done so. */
void store_free(struct store_table *t)
{
    if (!t)
        return;
    for (size_t i = 0; i < t->count; i++) {
        free(t->lines[i].name);
        free(t->lines[i].value);
    }
    free(t->lines);
    t->lines = NULL;
    t->count = t->capacity = 0;
}

/* Takes over name and value only on success; after a failure the caller still has to free both. */
static int append_line(struct store_table *t, char *name, char *value)
{
    if (t->count == t->capacity) {
        size_t cap = t->capacity ? t->capacity * 2 : 16;
        struct store_line *n = realloc(t->lines, cap * sizeof *n);
        if (!n)
            return CLI_ERR_NOMEM;
        t->lines = n;
        t->capacity = cap;
    }
    t->lines[t->count].name = name;
    t->lines[t->count].value = value;
    t->count++;
    return CLI_OK;
}

int store_load(const char *path, struct store_table *t)
{
    memset(t, 0, sizeof *t);
    FILE *f = fopen(path, "re");
    if (!f)
        return errno == ENOENT ? CLI_OK : CLI_ERR_IO;
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    int rc = CLI_OK;
    while (rc == CLI_OK && (len = getline(&line, &cap, f)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        char *eq = strchr(line, '=');
        /* The first '=' divides: "a=b=c" is name a with value "b=c". "=x", "x" and "#a=1" are kept
           raw with a NULL name. */
        int is_param = eq && eq != line && line[0] != '#';
        char *name = is_param ? strndup(line, (size_t)(eq - line)) : NULL;
        char *value = strdup(is_param ? eq + 1 : line);
        if (!value || (is_param && !name)) {
            free(name);
            free(value);
            rc = CLI_ERR_NOMEM;
            break;
        }
        rc = append_line(t, name, value);
        if (rc != CLI_OK) {
            free(name);
            free(value);
        }
    }
    /* getline returns -1 at the end of the file and on a read error alike; ferror tells them
       apart. */
    if (rc == CLI_OK && ferror(f))
        rc = CLI_ERR_IO;
    free(line);
    fclose(f);
    if (rc != CLI_OK)
        store_free(t);
    return rc;
}

const char *store_lookup(const struct store_table *t, const char *name)
{
    for (size_t i = 0; i < t->count; i++)
        if (t->lines[i].name && strcmp(t->lines[i].name, name) == 0)
            return t->lines[i].value;
    return NULL;
}

int store_put(struct store_table *t, const char *name, const char *value)
{
    char *v = strdup(value);
    if (!v)
        return CLI_ERR_NOMEM;
    size_t out = 0;
    int placed = 0;
    for (size_t i = 0; i < t->count; i++) {
        struct store_line *l = &t->lines[i];
        if (l->name && strcmp(l->name, name) == 0) {
            /* Later lines of the same name are freed and the rest moves up: putting a=3 into a=1,
               #x, a=2 leaves a=3, #x with out at 2. */
            if (placed) {
                free(l->name);
                free(l->value);
                continue;
            }
            free(l->value);
            l->value = v;
            placed = 1;
        }
        t->lines[out++] = *l;
    }
    t->count = out;
    if (placed)
        return CLI_OK;
    char *n = strdup(name);
    int rc = n ? append_line(t, n, v) : CLI_ERR_NOMEM;
    if (rc != CLI_OK) {
        free(n);
        free(v);
    }
    return rc;
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int write_table(int fd, const struct store_table *t)
{
    for (size_t i = 0; i < t->count; i++) {
        const struct store_line *l = &t->lines[i];
        if (l->name && (write_all(fd, l->name, strlen(l->name)) < 0 || write_all(fd, "=", 1) < 0))
            return -1;
        if (write_all(fd, l->value, strlen(l->value)) < 0 || write_all(fd, "\n", 1) < 0)
            return -1;
    }
    return 0;
}

/* Splits path into its directory and base name; both malloc'd. */
static int split_path(const char *path, char **dir, char **base)
{
    /* "/a/b" gives "/a" and "b", "/b" gives "/" and "b", a bare "b" gives "." and "b". */
    const char *slash = strrchr(path, '/');
    *dir = slash ? (slash == path ? strdup("/") : strndup(path, (size_t)(slash - path))) : strdup(".");
    *base = strdup(slash ? slash + 1 : path);
    if (!*dir || !*base) {
        free(*dir);
        free(*base);
        return CLI_ERR_NOMEM;
    }
    return **base ? CLI_OK : CLI_ERR_IO;
}

/* The lock is on a file of its own, since a commit's rename puts a new file at path and a lock on
   the old one would no longer keep others out. */
static int open_lock(const char *path, const char *dir)
{
    char *lockpath;
    if (asprintf(&lockpath, "%s.lock", path) < 0)
        return -1;
    int fd = open(lockpath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && mkdir(dir, 0755) == 0)
        fd = open(lockpath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    free(lockpath);
    if (fd < 0)
        return -1;
    int r;
    while ((r = flock(fd, LOCK_EX)) < 0 && errno == EINTR)
        ;
    if (r < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int store_commit(const char *path, const char *const *names, const char *const *values,
                 size_t count)
{
    char *dir, *base;
    int rc = split_path(path, &dir, &base);
    if (rc != CLI_OK)
        return rc;
    char *tmp = NULL;
    int tfd = -1;
    struct store_table t = {0};
    int lockfd = open_lock(path, dir);
    if (lockfd < 0) {
        rc = CLI_ERR_IO;
        goto out;
    }
    /* Re-read under the lock so that a writer of other names loses nothing. */
    rc = store_load(path, &t);
    int changed = 0;
    for (size_t i = 0; rc == CLI_OK && i < count; i++) {
        /* Compared before the put, which frees the value that old points to. */
        const char *old = store_lookup(&t, names[i]);
        if (!old || strcmp(old, values[i]) != 0)
            changed = 1;
        rc = store_put(&t, names[i], values[i]);
    }
    /* The caller publishes on every refresh, and a device's flash wears with
     * every write: values the file already holds are not written again (the
     * commit that wrote them synced them). */
    if (rc != CLI_OK || !changed)
        goto out;

    /* The temporary file sits in the store's own directory because rename cannot cross file
       systems. */
    if (asprintf(&tmp, "%s/.%s.XXXXXX", dir, base) < 0) {
        tmp = NULL;
        rc = CLI_ERR_NOMEM;
        goto out;
    }
    tfd = mkostemp(tmp, O_CLOEXEC);
    if (tfd < 0) {
        free(tmp);
        tmp = NULL;
        rc = CLI_ERR_IO;
        goto out;
    }
    struct stat st;
    /* mkostemp creates the file with mode 0600, so the old file's permissions have to be carried
       over. */
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0644;
    /* The data must be on disk before the rename, or a crash could leave the store's name on an
       incomplete file. */
    if (fchmod(tfd, mode) < 0 || write_table(tfd, &t) < 0 || fsync(tfd) < 0) {
        rc = CLI_ERR_IO;
        goto out;
    }
    int c = close(tfd);
    /* Cleared even when close failed, so that the cleanup does not close the same number again. */
    tfd = -1;
    if (c < 0 || rename(tmp, path) < 0) {
        rc = CLI_ERR_IO;
        goto out;
    }
    /* The temporary name is gone after the rename; NULL keeps the cleanup from unlinking it. */
    free(tmp);
    tmp = NULL;
    /* The rename is durable only once the directory is synced; if that fails
     * the new file is in place but might not survive a crash: say so. */
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) < 0)
        rc = CLI_ERR_IO;
    if (dfd >= 0)
        close(dfd);
out:
    if (tfd >= 0)
        close(tfd);
    if (tmp) {
        unlink(tmp);
        free(tmp);
    }
    store_free(&t);
    if (lockfd >= 0)
        close(lockfd); /* releases the lock */
    free(dir);
    free(base);
    return rc;
}
