/*
 * Builds typed records from generic list elements, which carry an unsigned number, a signed number
 * and a counted string. The converters split the string, mostly as CSV through unCSV, and copy the
 * two numbers into fields whose meaning depends on the record type. A converter returns null when
 * memory or a required field is lacking, having freed what it had allocated. Records own their
 * strings and do not point into the element, so the generic list can be freed after conversion.
 * Each record type has a matching free function, used for single records and for whole lists.
 */
#include "src/query.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/debug.h"
#include "foundation/strutil.h"

// One byte more than slen is allocated and zeroed, so s is always terminated even though it may
// hold NUL bytes within its slen bytes. The sum is done in size_t, because in 32 bits a slen of
// 4294967295 would wrap to 0. With a null s the element holds slen zero bytes.
GenericListElement *genericNewElement(uint32_t u, int32_t d, const char *s, uint32_t slen) {
    GenericListElement *e = (GenericListElement *)calloc(1, sizeof *e);
    if (!e) return nullptr;
    e->s = (char *)calloc(1, (size_t)slen + 1);
    if (!e->s) {
        free(e);
        return nullptr;
    }
    if (s && slen) memcpy(e->s, s, slen);
    e->u = u;
    e->d = d;
    e->slen = slen;
    return e;
}

static void freeGeneric(void *p) {
    GenericListElement *e = (GenericListElement *)p;
    free(e->s);
    free(e);
}

void freeGenericGetList(PLIST list) { PLIST_DeleteList(list, freeGeneric); }
void LXPMFreeGenericList(PLIST list) { freeGenericGetList(list); }

void debugPrintGenericList(unsigned int level, PLIST list) {
    // Tested before the walk, so a long list costs nothing when the level is off.
    if (!(level & unPrintMask)) return;
    for (PLIST n = list; n; n = n->next) {
        const GenericListElement *e = (const GenericListElement *)n->data;
        debugPrintL(level, "\tu: %u d: %d s: %s\n", e->u, e->d, e->s ? e->s : "");
    }
}

// A character that is not a hex digit counts as 0 and raises no error.
static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

uint32_t ipFromString(const char *text) {
    // The text must have 32 digits, that is 16 bytes; any other length, or null, gives all bits
    // set.
    if (!text || strlen(text) != 32) return 0xFFFFFFFFu;
    uint8_t b[4];
    // Only the last 8 digits count, at positions 24 to 31. Text ending in 7F000001 gives the bytes
    // 127, 0, 0, 1.
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(hexDigit(text[24 + 2 * i]) << 4 | hexDigit(text[25 + 2 * i]));
    uint32_t v;
    memcpy(&v, b, 4);  // bytes in network order as they lie in memory
    return v;
}

static int32_t number(const char *text) { return text ? (int32_t)atoi(text) : 0; }

ServerFile *serverFileFromElement(const GenericListElement *e) {
    ServerFile *f = (ServerFile *)calloc(1, sizeof *f);
    if (!f) return nullptr;
    const char *s = e->s ? e->s : "";
    f->name = strdup(s);  // up to the first NUL
    if (!f->name) {
        free(f);
        return nullptr;
    }
    size_t nameLen = strlen(s);
    // slen covers the name, a NUL and the digits. If strlen reached slen, it stopped at the added
    // terminator, there are no digits, and time stays 0.
    if (e->s && nameLen < e->slen) {
        // the digits after the NUL, within the element's own bytes
        int32_t t = 0;
        // For the name a.txt followed by NUL and 120, slen is 9 and nameLen 5, so i runs from 6 to
        // 8 and t becomes 1, 12, 120. The sum is unsigned because signed overflow would be
        // undefined.
        for (size_t i = nameLen + 1; i < e->slen && e->s[i] >= '0' && e->s[i] <= '9'; i++)
            t = (int32_t)((uint32_t)t * 10u + (uint32_t)(e->s[i] - '0'));
        f->time = t;
    }
    f->size = e->u;
    f->kind = e->d;
    return f;
}

ClusterNode *clusterNodeFromElement(const GenericListElement *e) {
    ClusterNode *n = (ClusterNode *)calloc(1, sizeof *n);
    if (!n) return nullptr;
    // A port that stays null gives 0 through number and can be passed to free. The name is
    // required, the port is not.
    char *port = nullptr;
    unCSV(2, 0, e->s ? e->s : "", &n->name, &port);
    n->port = number(port);
    free(port);
    if (!n->name) {
        free(n);
        return nullptr;
    }
    return n;
}

LocalProxy *localProxyFromElement(const GenericListElement *e) {
    LocalProxy *p = (LocalProxy *)calloc(1, sizeof *p);
    if (!p) return nullptr;
    unCSV(2, 0, e->s ? e->s : "", &p->xdeskset, &p->node);
    p->display = e->d;
    // Both strings are required. calloc left them null, so freeing the one that is missing does
    // nothing.
    if (!p->xdeskset || !p->node) {
        free(p->xdeskset);
        free(p->node);
        free(p);
        return nullptr;
    }
    return p;
}

// A missing address field leaves 0; any present one goes through ipFromString.
static uint32_t addressField(const char *text) { return text && *text ? ipFromString(text) : 0; }

ShareableProxy *shareableProxyFromElement(const GenericListElement *e) {
    ShareableProxy *p = (ShareableProxy *)calloc(1, sizeof *p);
    if (!p) return nullptr;
    char *perm = nullptr, *addr = nullptr, *num = nullptr;
    unCSV(5, 0, e->s ? e->s : "", &p->node, &p->owner, &perm, &addr, &num);
    p->participants = e->u;
    p->display = e->d;
    // Only the first character of the permission field is kept; a missing or empty field gives 0.
    p->permission = perm ? perm[0] : 0;
    p->address = addressField(addr);
    p->number = number(num);
    free(perm);
    free(addr);
    free(num);
    if (!p->node || !p->owner) {
        free(p->node);
        free(p->owner);
        free(p);
        return nullptr;
    }
    return p;
}

SuspendedProxy *suspendedProxyFromElement(const GenericListElement *e) {
    SuspendedProxy *p = (SuspendedProxy *)calloc(1, sizeof *p);
    if (!p) return nullptr;
    char *addr = nullptr, *port = nullptr, *state = nullptr;
    // Fields 7 to 9 are passed over with null pointers, cast to the type of the other targets, so
    // that description receives the tenth field.
    unCSV(10, 0, e->s ? e->s : "", &p->xdeskset, &p->suspendedFrom, &p->node, &addr, &port, &state,
          (char **)nullptr, (char **)nullptr, (char **)nullptr, &p->description);
    p->time = e->u;
    p->display = e->d;
    p->address = addressField(addr);
    // Only the low 16 bits are kept: 65537 would become 1.
    p->port = (uint16_t)number(port);
    p->running = state && state[0] == 'R';
    // The first character is checked before the second is read, as an empty text has no second
    // one. RS sets both fields, R only running.
    p->suspended = state && state[0] && state[1] == 'S';
    free(addr);
    free(port);
    free(state);
    if (!p->xdeskset || !p->suspendedFrom || !p->node || !p->description) {
        free(p->xdeskset);
        free(p->suspendedFrom);
        free(p->node);
        free(p->description);
        free(p);
        return nullptr;
    }
    return p;
}

int convertGenericListToServerFileList(PLIST generic, PLIST *out) {
    PLIST_NODE *tail = nullptr;
    for (PLIST n = generic; n; n = n->next) {
        ServerFile *f = serverFileFromElement((const GenericListElement *)n->data);
        // A record that could not be linked has no owner yet and is freed here. Records already in
        // out are kept, as new ones go to its end.
        if (f && !PLIST_AddToEndAt(out, &tail, f)) freeServerFileRecord(f);
    }
    return 1;
}

int addUserToUsersList(PLIST *list, const char *name, uint32_t value) {
    UsersListEntry *u = (UsersListEntry *)calloc(1, sizeof *u);
    if (!u) return 0;
    u->name = strdup(name ? name : "");
    u->value = value;
    // The entry is linked only once its name has been copied, so isUserInUsersList can compare
    // names without testing for null.
    if (!u->name || !PLIST_AddToEnd(list, u)) {
        free(u->name);
        free(u);
        return 0;
    }
    return 1;
}

// The match is exact and case-sensitive, and the entry's value plays no part in it.
int isUserInUsersList(PLIST list, const char *name) {
    if (!name) return 0;
    for (PLIST n = list; n; n = n->next)
        if (strcmp(((const UsersListEntry *)n->data)->name, name) == 0) return 1;
    return 0;
}

// Takes void * so that it can be passed to PLIST_DeleteList and, as freeRecord, to
// LXPMListRequest; the other record functions share this form.
void freeServerFileRecord(void *p) {
    free(((ServerFile *)p)->name);
    free(p);
}
void freeShareableProxyRecord(void *p) {
    ShareableProxy *s = (ShareableProxy *)p;
    free(s->node);
    free(s->owner);
    free(s);
}
void freeClusterNodeRecord(void *p) {
    free(((ClusterNode *)p)->name);
    free(p);
}
void freeLocalProxyRecord(void *p) {
    LocalProxy *l = (LocalProxy *)p;
    free(l->xdeskset);
    free(l->node);
    free(l);
}
// These are the four strings that suspendedProxyFromElement requires. A string field added to the
// record has to be freed both here and on that converter's failure path.
void freeSuspendedProxyRecord(void *p) {
    SuspendedProxy *s = (SuspendedProxy *)p;
    free(s->xdeskset);
    free(s->suspendedFrom);
    free(s->node);
    free(s->description);
    free(s);
}
void freeUsersListRecord(void *p) {
    free(((UsersListEntry *)p)->name);
    free(p);
}

// A list must go to the function for its own record type, since the nodes hold untyped pointers
// and a mismatch would not be noticed.
void freeServerFileList(PLIST list) { PLIST_DeleteList(list, freeServerFileRecord); }
void freeShareableProxyList(PLIST list) { PLIST_DeleteList(list, freeShareableProxyRecord); }
void freeNodeList(PLIST list) { PLIST_DeleteList(list, freeClusterNodeRecord); }
void freeLocalProxyList(PLIST list) { PLIST_DeleteList(list, freeLocalProxyRecord); }
void freeSuspendedProxyList(PLIST list) { PLIST_DeleteList(list, freeSuspendedProxyRecord); }
void freeUsersList(PLIST list) { PLIST_DeleteList(list, freeUsersListRecord); }
