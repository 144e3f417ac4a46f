/*
 * Keeps lists of files with path, hash, size and flags, compares two such lists, and makes MD5
 * hashes as base64 text. Entries own copies of their strings, which freeEntry releases for
 * FILELISTfree. FILELISTgetChangedFile returns a new list with its own copies, to be freed
 * separately from its inputs. FILELISTcorrectPath changes entries in place, so path and hash
 * pointers taken from the getters before it may be stale afterwards.
 */
#include "foundation/filelist.h"

#include <fcntl.h>
#include <unistd.h>
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/md5.h"

namespace {

FLE *newEntry(const char *path, const char *hash, int size, int flags) {
    FLE *e = (FLE *)calloc(1, sizeof *e);
    if (!e) return nullptr;
    e->path = path ? strdup(path) : nullptr;
    e->hash = hash ? strdup(hash) : nullptr;
    // calloc left unset fields NULL, so both can be freed whichever copy failed.
    if ((path && !e->path) || (hash && !e->hash)) {
        free(e->path);
        free(e->hash);
        free(e);
        return nullptr;
    }
    e->size = size;
    e->flags = flags;
    return e;
}

void freeEntry(void *data) {
    FLE *e = (FLE *)data;
    if (!e) return;
    free(e->path);
    free(e->hash);
    free(e);
}

bool same(const char *a, const char *b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

// 16 bytes become 24 characters, so out needs room for 25 with the NUL.
void digestText(const uint8_t digest[16], char *out) { base64Encode(digest, 16, out); }

}  // namespace

int FILELISTaddFileToList(PLIST *list, const char *path, const char *hash, int size, int flags) {
    if (!list) return 0;
    FLE *e = newEntry(path, hash, size, flags);
    if (!e) return 0;
    if (!PLIST_AddToEnd(list, e)) {
        // The entry did not get into the list, so it is still owned here.
        freeEntry(e);
        return 0;
    }
    return 1;
}

void FILELISTfree(PLIST list) { PLIST_DeleteList(list, freeEntry); }

const char *FLE_GetFilePath(const FLE *e) { return e ? e->path : nullptr; }
const char *FLE_GetHash(const FLE *e) { return e ? e->hash : nullptr; }
int FLE_GetFileSize(const FLE *e) { return e ? e->size : -1; }

// Points into the stored path: dir/a.txt gives a.txt, and a path ending in '/' gives an empty
// name.
const char *FLE_GetFileName(const FLE *e) {
    if (!e || !e->path) return nullptr;
    const char *s = strrchr(e->path, '/');
    return s ? s + 1 : e->path;
}

int FLE_UpdateHash(FLE *e, const char *hash) {
    if (!e) return 0;
    // Copied before the old hash is freed, so a failure keeps the old one and hash may even be e's
    // own.
    char *h = hash ? strdup(hash) : nullptr;
    if (hash && !h) return 0;
    free(e->hash);
    e->hash = h;
    return 1;
}

void FILELISTdebugPrintFiles(PLIST list, unsigned int level) {
    debugPrintL(level, "Files: %d\n", PLIST_CountElements(list, nullptr));
    for (PLIST_NODE *n = list; n; n = n->next) {
        const FLE *e = (const FLE *)n->data;
        debugPrintL(level, "\tFilename: %s\tHash: %s\n", e && e->path ? e->path : "", e && e->hash ? e->hash : "");
    }
}

PLIST FILELISTgetChangedFile(PLIST reference, PLIST list) {
    PLIST out = nullptr;
    for (PLIST_NODE *n = list; n; n = n->next) {
        const FLE *e = (const FLE *)n->data;
        if (!e) continue;
        const FLE *ref = nullptr;
        for (PLIST_NODE *r = reference; r && !ref; r = r->next) {
            const FLE *c = (const FLE *)r->data;
            if (c && same(c->path, e->path)) ref = c;
        }
        // Flags do not count as a change. The first reference entry with the same path decides,
        // and files found only in reference are not reported.
        if (ref && same(ref->hash, e->hash) && ref->size == e->size) continue;
        FILELISTaddFileToList(&out, e->path, e->hash, e->size, e->flags);
    }
    return out;
}

void FILELISTcorrectPath(PLIST list, PLIST fullPaths) {
    for (PLIST_NODE *n = list; n; n = n->next) {
        FLE *e = (FLE *)n->data;
        if (!e || !e->path || strchr(e->path, '/')) continue;
        size_t len = strlen(e->path);
        for (PLIST_NODE *f = fullPaths; f; f = f->next) {
            const FLE *c = (const FLE *)f->data;
            if (!c || !c->path) continue;
            size_t cl = strlen(c->path);
            // For a.txt and /home/docs/a.txt, 16 - 5 - 1 = 10 is the place of the last '/'; a file
            // ba.txt would fail there. The length test comes first because the unsigned index
            // would wrap otherwise.
            if (cl <= len || c->path[cl - len - 1] != '/' || strcmp(c->path + cl - len, e->path) != 0) continue;
            char *p = strdup(c->path);
            if (!p) break;
            free(e->path);
            e->path = p;
            FLE_UpdateHash(e, c->hash);
            break;
        }
    }
}

// NULL text hashes like an empty one. A '/' stays in the result, unlike in generateFileHash.
int generateStringHash(const char *text, char *out) {
    md5_state_t st;
    uint8_t digest[16];
    md5_init(&st);
    if (text) md5_append(&st, (const uint8_t *)text, (int)strlen(text));
    md5_finish(&st, digest);
    digestText(digest, out);
    return 1;
}

int generateFileHash(const char *path, char *out) {
    if (!path || path_check(path) < 2) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    md5_state_t st;
    md5_init(&st);
    uint8_t block[512];
    for (;;) {
        ssize_t r = read(fd, block, sizeof block);
        // A read interrupted by a signal is retried; other errors return 0 with out untouched.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close(fd);
            return 0;
        }
        if (r == 0) break;
        md5_append(&st, block, (int)r);
    }
    close(fd);
    uint8_t digest[16];
    md5_finish(&st, digest);
    digestText(digest, out);
    // The text may serve as a file name.
    for (int i = 0; i < 32 && out[i]; i++)
        if (out[i] == '/') out[i] = '-';
    return 1;
}
