#include "session/mru.h"

#include "foundation/files.h"
#include "foundation/pwdcipher.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/upcalls.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/program.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { MRU_LINE_MAX = 4096 };

char *MRU_filePath(void)
{
    return buildPath(2, CONFIGgetUserTVMVerDir(), ".recentConnections");
}

static void freeRecord(void *data)
{
    TvmConnection *c = (TvmConnection *)data;
    CONNECTfreeTvmConnection(c);
    free(c);
}

struct MruKey {
    const char *host;
    int port;
};

static int sameEntry(void *data, void *key)
{
    TvmConnection *c = (TvmConnection *)data;
    MruKey *k = (MruKey *)key;
    return c->port == k->port && stricmp(c->server ? c->server : "", k->host) == 0;
}

static char *dupOrEmpty(const char *s)
{
    return strdup(s ? s : "");
}

struct MruWrite {
    PLIST list;
    int withPasswords;
    int unstored;
};

// "," and "\" get a "\" before them; a line end is "\n" or "\r", so that an entry stays one
// line. The load removes the escapes of every field.
static char *escField(const char *text)
{
    size_t n = 0;
    for (const char *s = text; *s; s++)
        n += *s == ',' || *s == '\\' || *s == '\n' || *s == '\r' ? 2 : 1;
    char *out = (char *)malloc(n + 1);
    if (!out)
        return NULL;
    char *o = out;
    for (const char *s = text; *s; s++) {
        if (*s == '\n' || *s == '\r') {
            *o++ = '\\';
            *o++ = *s == '\n' ? 'n' : 'r';
            continue;
        }
        if (*s == ',' || *s == '\\')
            *o++ = '\\';
        *o++ = *s;
    }
    *o = 0;
    return out;
}

// In place: "\n" and "\r" are the line ends, any other "\" keeps the character after it.
static void unescField(char *text)
{
    if (!text)
        return;
    char *o = text;
    for (char *s = text; *s; s++) {
        if (*s == '\\' && s[1]) {
            s++;
            *o++ = *s == 'n' ? '\n' : *s == 'r' ? '\r' : *s;
            continue;
        }
        if (*s != '\\')
            *o++ = *s;
    }
    *o = 0;
}

static int writeEntries(FILE *f, void *user)
{
    MruWrite *w = (MruWrite *)user;
    int ok = 1;
    for (PLIST_NODE *n = w->list; n && ok; n = n->next) {
        TvmConnection *c = (TvmConnection *)n->data;
        char *full = CONNECTgetFullServerName(c);
        char *server = escField(full ? full : "");
        free(full);
        char *user = c->user && *c->user ? escField(c->user) : strdup(" ");
        char *xd = escField(c->xdesksetName && *c->xdesksetName ? c->xdesksetName : "-");
        char *xr = escField(c->xrunspecName && *c->xrunspecName ? c->xrunspecName : "-");
        char *enc = NULL;
        if (w->withPasswords && c->password && *c->password) {
            if (PWD_HasKey(PWD_AES))
                enc = PWD_Encrypt(c->password, PWD_AES);
            else
                w->unstored = 1;
        }
        char *line = buildCSV(enc && *enc ? 7 : 6, server ? server : "", user ? user : " ",
                              c->xdesksetShared ? "1" : "0", xd ? xd : "-", c->xrunspecShared ? "1" : "0",
                              xr ? xr : "-", enc);
        if (line) {
            ok = fprintf(f, "%s\n", line) >= 0;
            free(line);
        }
        PWD_Free(enc);
        free(server);
        free(user);
        free(xd);
        free(xr);
    }
    return ok && !ferror(f);
}

// The list file holds enciphered passwords: it is private (0600) before anything is written,
// and always with the AES method, so that reading it back never depends on the last server.
// fileSave replaces it only once whole and synced, so that a failed or interrupted write leaves
// the previous list as it was; the user is told when it could not be written.
// The lock is given up before anything is told: a box runs a main loop of its own.
static void writeList(PLIST list, int withPasswords, int lock)
{
    char *path = MRU_filePath();
    if (!path) {
        fileUnlock(lock);
        return;
    }
    MruWrite w = {list, withPasswords, 0};
    int saved = fileSave(path, 0600, writeEntries, &w);
    fileUnlock(lock);
    if (!saved)
        TVMCwarnFileNotSaved(path);
    free(path);
    if (w.unstored) {
        TVMCwarnPasswordNotStored();
    }
}

static int loadFile(const char *path, PLIST *list, int *unread);

// Under the lock the file is read again and the entry merged into what it holds now, so that
// an entry another instance wrote meanwhile stays; a password only this instance holds stays
// with its record.
static void mergeFromFile(PLIST *list, const char *path)
{
    PLIST fresh = NULL;
    int unread = 0;
    if (!loadFile(path, &fresh, &unread)) {
        MRU_free(&fresh);  // a file that cannot be read: the list in memory stands
        return;
    }
    for (PLIST_NODE *n = fresh; n; n = n->next) {
        TvmConnection *c = (TvmConnection *)n->data;
        if (c->password)
            continue;
        for (PLIST_NODE *m = *list; m; m = m->next) {
            TvmConnection *old = (TvmConnection *)m->data;
            MruKey key = {c->server ? c->server : "", c->port};
            if (old->password && sameEntry(old, &key)) {
                c->password = strdup(old->password);
                break;
            }
        }
    }
    MRU_free(list);
    *list = fresh;
}

void MRU_cache(PLIST *list, const char *server, int port, const char *user, int xdesksetShared,
               const char *xdesksetName, int xrunspecShared, const char *xrunspecName, const char *password)
{
    if (!list)
        return;
    char *path = MRU_filePath();
    int lock = CONFIGlockUserFiles();
    if (path)
        mergeFromFile(list, path);
    free(path);
    char keyText[MRU_LINE_MAX];
    if (port != TVM_DEFAULT_PORT)
        snprintf(keyText, sizeof keyText, "%s:%d", server ? server : "", port);
    else
        snprintf(keyText, sizeof keyText, "%s", server ? server : "");
    char *host = NULL;
    int keyPort = TVM_DEFAULT_PORT;
    if (CONNECTparseHostAndPort(keyText, &host, &keyPort)) {
        MruKey key = {host, keyPort};
        PLIST_DoCleanup(list, sameEntry, &key, freeRecord);
        free(host);
    }
    TvmConnection *c = CONNECTnewTvmConnection();
    if (!c) {
        fileUnlock(lock);
        return;
    }
    c->server = dupOrEmpty(server);
    c->user = dupOrEmpty(user);
    c->xdesksetName = dupOrEmpty(xdesksetName);
    c->xrunspecName = dupOrEmpty(xrunspecName);
    c->port = port;
    c->xdesksetShared = xdesksetShared;
    c->xrunspecShared = xrunspecShared;
    if (password)
        c->password = strdup(password);
    if (!PLIST_AddToFront(list, c)) {
        freeRecord(c);
        fileUnlock(lock);
        return;
    }
    writeList(*list, password != NULL, lock);
}

// Appends the file's entries; 1 when it was read or is missing, 0 when it cannot be opened.
static int loadFile(const char *path, PLIST *list, int *unread)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return errno == ENOENT;
    char line[MRU_LINE_MAX];
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len)
            line[len - 1] = 0;  // the newline (or, on an unterminated last line, its last character)
        char *fld[7] = {NULL, NULL, NULL, NULL, NULL, NULL, NULL};
        int count = unCSV(7, 0, line, &fld[0], &fld[1], &fld[2], &fld[3], &fld[4], &fld[5], &fld[6]);
        for (char *s : fld)
            unescField(s);
        TvmConnection *c = count >= 5 ? CONNECTnewTvmConnection() : NULL;
        if (c) {
            char *host = NULL;
            int port = TVM_DEFAULT_PORT;
            if (CONNECTparseHostAndPort(fld[0], &host, &port)) {
                c->server = host;
                c->port = port;
            } else {
                c->server = strdup("");
            }
            c->user = dupOrEmpty(fld[1]);
            c->xdesksetShared = fld[2] && strcmp(fld[2], "1") == 0;
            c->xdesksetName = dupOrEmpty(fld[3] && strcmp(fld[3], "-") ? fld[3] : "");
            c->xrunspecShared = fld[4] && strcmp(fld[4], "1") == 0;
            c->xrunspecName = dupOrEmpty(fld[5] && strcmp(fld[5], "-") ? fld[5] : "");
            if (fld[6] && *fld[6] && !PWD_HasKey(PWD_AES)) {
                *unread = 1;
            } else if (fld[6] && *fld[6]) {
                char *plain = PWD_Decrypt(fld[6], PWD_AES);
                if (plain && *plain)
                    c->password = strdup(plain);
                PWD_Free(plain);
            }
            if (!PLIST_AddToEnd(list, c))
                freeRecord(c);
        }
        for (char *s : fld)
            free(s);
    }
    fclose(f);
    return 1;
}

void MRU_load(PLIST *list)
{
    if (!list)
        return;
    MRU_free(list);
    char *path = MRU_filePath();
    if (!path)
        return;
    int unread = 0;
    loadFile(path, list, &unread);
    if (unread) {
        char *why = TVMCcipherKeyMissingText(CONFIGgetInstallDir(), PWD_AES);
        LOGlogWarning(MESGWarnPasswordNotRead_ss, path, why ? why : "");
        free(why);
    }
    free(path);
}

void MRU_clear(void)
{
    char *path = MRU_filePath();
    if (path)
        deleteFile(path);
    free(path);
}

void MRU_free(PLIST *list)
{
    if (!list)
        return;
    PLIST_DeleteList(*list, freeRecord);
    *list = NULL;
}
