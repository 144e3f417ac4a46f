/*
 * Maps ids from the LeanX side to registered objects and their local X ids, and back again. An id
 * is split into a client index, which selects a table, and a masked part, which selects a bucket;
 * AddResource links a record there, allocates a local number and enters it in s_mapper. Lookups
 * then read the local id from the object's own head, with a small cache in front. Freeing unlinks
 * a record before its delete function runs, because that function may call back into these tables.
 * The xid range has to be set before the first AddResource, and FreeAllResources restarts the
 * local numbering for the next session.
 */
#include "dix/resource.h"

#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/window.h"
#include "foundation/qhash.h"
#include "foundation/trace.h"

uint64_t MAXCLIENTS;

DeleteType DeleteFuncs[RC_LASTPREDEF + 1];

// 2^INITHASHSIZE must equal INITBUCKETS (2^6 = 64), and MAXHASHSIZE 11 caps a table at 2048
// buckets. Fake ids end at 1022 and allocated xids begin at 1024, so the two ranges stay apart as
// long as the base shares no bits with the mask.
enum { INITBUCKETS = 64, INITHASHSIZE = 6, MAXHASHSIZE = 11, FIRST_XID = 1024, LAST_FAKE_ID = 1022 };

// The client tables live in a map keyed by client index: the index comes from a peer id,
// so it never sizes an allocation.
static QHashTable *s_clients;
static QHashTable *s_mapper;  // local id -> LeanX id
static QHashTable *s_lx2xVisual, *s_x2lxVisual;

static uint32_t s_xidBase, s_xidMask;
static uint32_t s_nextXid = FIRST_XID;
// Set once the counter has run through the whole range; from then on a number may still be in use
// and _newXid has to check it.
static int s_wrapped;
static uint32_t s_fakeId = 1;

// lx2x's last hits, direct-mapped by id and code; any change to the tables empties it, so a
// hit is always an object still registered under that id and code.
LxHitRec lxHits[LX_HITS];

static void forgetHits(void)
{
    memset(lxHits, 0, sizeof lxHits);
}

static LxHitRec *hitSlot(uint32_t code, uint32_t id)
{
    return &lxHits[lxHitIndex(code, id)];
}

// The number itself is stored as the map's value, with no allocation behind it. 0 becomes NULL, so
// a stored 0 would look the same as a missing entry.
static void *asValue(uint32_t v)
{
    return (void *)(uintptr_t)v;
}

static uint32_t fromValue(void *v)
{
    return (uint32_t)(uintptr_t)v;
}

// With CLIENTOFFSET 21, id 0x400001 gives 0x400001 >> 21 = 2. Shifting a 32-bit value by 32 or
// more is undefined, hence the early 0.
uint32_t lxClientIndex(uint32_t id)
{
    if (CLIENTOFFSET >= 32)
        return 0;
    if (CLIENTOFFSET <= 0)
        return id;
    return id >> CLIENTOFFSET;
}

ClientResourceTable *lxClientTable(uint32_t client)
{
    return s_clients ? (ClientResourceTable *)getQHash(s_clients, client) : NULL;
}

// Returns the client's existing entry or adds an empty one; the bucket array is left to
// AddResource. On NULL no half-made entry remains in the map.
static ClientResourceTable *clientTableCreate(uint32_t client)
{
    ClientResourceTable *t = lxClientTable(client);
    if (t)
        return t;
    if (!s_clients && !(s_clients = newQHash(NULL)))
        return NULL;
    t = (ClientResourceTable *)calloc(1, sizeof *t);
    if (!t)
        return NULL;
    t->index = client;
    if (!putQHash(s_clients, client, t)) {
        free(t);
        return NULL;
    }
    // Widened to 64 bits so that index 0xFFFFFFFF plus 1 does not wrap to 0.
    if ((uint64_t)client >= MAXCLIENTS)
        MAXCLIENTS = (uint64_t)client + 1;
    return t;
}

// Folds the higher bits of the masked id into the bucket number. If the mask keeps 0x41, size 6
// gives (0x41 ^ 0x1) & 0x3F = 0, while size 7 gives 0x41, so a record's bucket has to be computed
// anew whenever hashsize changes.
static int hashBucket(uint32_t id, int hashsize)
{
    uint32_t v = id & RESOURCE_ID_MASK;
    switch (hashsize) {
    case 6: return (int)((v ^ (v >> 6) ^ (v >> 12)) & 0x3F);
    case 7: return (int)((v ^ (v >> 7) ^ (v >> 13)) & 0x7F);
    case 8: return (int)((v ^ (v >> 8) ^ (v >> 16)) & 0xFF);
    case 9: return (int)((v ^ (v >> 9)) & 0x1FF);
    case 10: return (int)((v ^ (v >> 10)) & 0x3FF);
    case 11: return (int)((v ^ (v >> 11)) & 0x7FF);
    }
    return 0;
}

static ResourceRec **bucketOf(ClientResourceTable *t, uint32_t id)
{
    return &t->resources[hashBucket(id, t->hashsize)];
}

// Doubles the buckets keeping each chain's relative order; on no memory the table stays.
static void rebuildTable(ClientResourceTable *t)
{
    int n = t->buckets * 2;
    ResourceRec **fresh = (ResourceRec **)calloc((size_t)n, sizeof *fresh);
    ResourceRec ***tails = (ResourceRec ***)malloc((size_t)n * sizeof *tails);
    // Both arrays are obtained before any record moves, so a failure leaves the chains intact and
    // a later AddResource tries again.
    if (!fresh || !tails) {
        free(fresh);
        free(tails);
        return;
    }
    // tails[i] is the link where bucket i's next record goes. Appending there keeps newer records
    // ahead of older ones, which matters because lookups return the first match.
    for (int i = 0; i < n; i++)
        tails[i] = &fresh[i];
    int hashsize = t->hashsize + 1;
    for (int i = 0; i < t->buckets; i++) {
        ResourceRec *r = t->resources[i];
        while (r) {
            ResourceRec *next = r->next;
            int b = hashBucket(r->id, hashsize);
            r->next = NULL;
            *tails[b] = r;
            tails[b] = &r->next;
            r = next;
        }
    }
    free(tails);
    free(t->resources);
    t->resources = fresh;
    t->buckets = n;
    t->hashsize = hashsize;
}

// Releases the object through its type's slot, for example RT_WINDOW 0xC0000001 through slot 1.
// With an empty slot or an index above 16 it frees the memory itself, and has to read the local id
// first.
static uint32_t runDelete(uint32_t type, void *value, uint32_t id)
{
    uint32_t index = type & RC_TYPEMASK;
    DeleteType fn = index <= RC_LASTPREDEF ? DeleteFuncs[index] : NULL;
    if (fn)
        return fn(value, id);
    uint32_t local = value ? ((IdPairRec *)value)->local : 0;
    free(value);
    return local;
}

// Expects a record that is already unlinked, so that a lookup made by the delete function can no
// longer find it. The mapper entry goes afterwards because the local id is known only from
// runDelete's result.
static void releaseNode(ResourceRec *r)
{
    forgetHits();
    uint32_t local = runDelete(r->type, r->value, r->id);
    if (local)
        _remove_mapper(local);
    free(r);
}

// Returns the new local id but does not write it into the object, although lx2xLookup and
// runDelete's fallback read it from there. For a nonzero id, a result of 0 means the object has
// already been released and must not be used again.
uint32_t AddResource(uint32_t id, uint32_t type, void *object)
{
    forgetHits();
    // Id 0 is not registered: the caller gets a fake id, and the object is neither stored nor
    // released.
    if (id == 0)
        return tvmFakeID();
    ClientResourceTable *t = clientTableCreate(lxClientIndex(id));
    ResourceRec *r = NULL;
    uint32_t local = 0;
    if (!t)
        goto fail;
    if (!t->resources) {
        t->resources = (ResourceRec **)calloc(INITBUCKETS, sizeof *t->resources);
        if (!t->resources)
            goto fail;
        t->buckets = INITBUCKETS;
        t->hashsize = INITHASHSIZE;
        t->elements = 0;
    }
    // Grows at an average of four records per bucket: with 64 buckets, the add that finds 256
    // records first doubles them to 128. At size 11 the chains simply get longer.
    if (t->elements >= 4 * t->buckets && t->hashsize < MAXHASHSIZE)
        rebuildTable(t);
    r = (ResourceRec *)malloc(sizeof *r);
    if (!r)
        goto fail;
    r->id = id;
    r->type = type;
    r->value = object;
    {
        // Pushed at the head, so a second record with the same id and type hides the older one
        // until it is freed. If no number or mapper entry can be had, the lines after the inner if
        // take the record off again.
        ResourceRec **head = bucketOf(t, id);
        r->next = *head;
        *head = r;
        t->elements++;
        local = _newXid();
        if (local && (s_mapper || (s_mapper = newQHash(NULL))) &&
            putQHash(s_mapper, local, asValue(id))) {
            if (__trace__ & TRACE_RESOURCE)
                _debug("mapper: 0x%x -> 0x%x\n", id, local);
            return local;
        }
        *head = r->next;
        t->elements--;
    }
// r may still be NULL here, which free accepts. The object is released on this path too, so
// ownership passes to AddResource whether or not it succeeds.
fail:
    free(r);
    runDelete(type, object, id);
    if (__trace__ & TRACE_ERROR)
        _debug("AddResource(%x, 0x%x), BadAlloc\n", id, type);
    return 0;
}

void *LookupIDByType(uint32_t id, uint32_t type)
{
    ClientResourceTable *t = lxClientTable(lxClientIndex(id));
    if (!t || !t->resources)
        return NULL;
    for (ResourceRec *r = *bucketOf(t, id); r; r = r->next)
        if (r->id == id && r->type == type)
            return r->value;
    return NULL;
}

// Matches when the record's type shares at least one bit with classes, so RC_DRAWABLE finds a
// window as well as a pixmap.
void *LookupIDByClass(uint32_t id, uint32_t classes)
{
    ClientResourceTable *t = lxClientTable(lxClientIndex(id));
    if (!t || !t->resources)
        return NULL;
    for (ResourceRec *r = *bucketOf(t, id); r; r = r->next)
        if (r->id == id && (r->type & classes))
            return r->value;
    return NULL;
}

// Slow path of lx2x. A code with type bits needs an exact type match, one with class bits alone
// matches by class. Misses are not cached, so an id registered later is found at once.
uint32_t lx2xLookup(uint32_t code, uint32_t id)
{
    LxHitRec *hit = hitSlot(code, id);
    void *obj = hit->obj;
    if (!obj || hit->id != id || hit->code != code) {
        obj = (code & RC_TYPEMASK) ? LookupIDByType(id, code) : LookupIDByClass(id, code);
        if (!obj)
            return 0;
        *hit = {id, code, obj};
    }
    uint32_t local = ((IdPairRec *)obj)->local;
    if (code & RC_DRAWABLE) {
        // The session's root has no usable local window of its own here; its place is taken by the
        // fake root.
        if (_rootWindow && local == _rootWindow->drawable.local)
            return tvmFakeRoot();
        return local;
    }
    return (code & 0x1F) ? local : 0;
}

uint32_t x2lx(uint32_t local)
{
    return s_mapper ? fromValue(getQHash(s_mapper, local)) : 0;
}

// Removes the records with this id whatever their type, as one id may have several. Finding none
// at all is fatal, so callers must know that the id exists. A record of type skipType loses only
// its node: its object and its mapper entry stay.
void FreeResource(uint32_t id, uint32_t skipType)
{
    ClientResourceTable *t = lxClientTable(lxClientIndex(id));
    int gotOne = 0;
    if (t && t->resources) {
        ResourceRec **prev = bucketOf(t, id);
        ResourceRec *r;
        while (t->resources && (r = *prev)) {
            // A GLX client record only shares the number (its index's id): it stays.
            if (r->id != id || r->type == RT_GLX_CLIENT) {
                gotOne |= r->id == id;
                prev = &r->next;
                continue;
            }
            *prev = r->next;
            forgetHits();
            // The count is kept so that a nested free shows up as a difference after releaseNode,
            // in which case the walk restarts from the bucket head.
            int elements = --t->elements;
            if (r->type != skipType) {
                releaseNode(r);
            } else {
                free(r);
            }
            gotOne = 1;
            // A delete function that freed further resources may have unlinked prev.
            if (t->elements != elements && t->resources)
                prev = bucketOf(t, id);
        }
    }
    if (!gotOne)
        FatalError("Freeing resource id=0x%x which isn't there", id);
}

// A wanted code with type bits must be equal; one with class bits alone needs a shared bit, so
// RC_DRAWABLE matches RT_PIXMAP.
static int typeMatches(uint32_t have, uint32_t want)
{
    if (want & RC_TYPEMASK)
        return have == want;
    return (have & want) != 0;
}

// Removes at most one record, the newest match, and unlike FreeResource ignores a missing id. With
// skip set, the object and its mapper entry are left alone.
void FreeResourceByType(uint32_t id, uint32_t type, int skip)
{
    ClientResourceTable *t = lxClientTable(lxClientIndex(id));
    if (!t || !t->resources)
        return;
    for (ResourceRec **prev = bucketOf(t, id); *prev; prev = &(*prev)->next) {
        ResourceRec *r = *prev;
        if (r->id != id || !typeMatches(r->type, type))
            continue;
        *prev = r->next;
        forgetHits();
        t->elements--;
        if (skip)
            free(r);
        else
            releaseNode(r);
        return;
    }
}

// Unlinks each record before releasing it, so nested frees see a consistent chain. A delete
// function may even drop the whole array, which is why t->resources is tested again after each
// release.
void FreeClientResources(uint32_t client)
{
    ClientResourceTable *t = lxClientTable(client);
    if (!t || !t->resources)
        return;
    for (int b = 0; b < t->buckets; b++) {
        ResourceRec *r;
        // The head is read again each pass: delete functions may look other resources up.
        while (t->resources && (r = t->resources[b])) {
            t->resources[b] = r->next;
            t->elements--;
            releaseNode(r);
        }
        if (!t->resources)
            return;
    }
    // Only the bucket array goes; the client's entry stays in s_clients, and the next AddResource
    // gives it 64 fresh buckets.
    free(t->resources);
    t->resources = NULL;
    t->buckets = 0;
    t->elements = 0;
    t->hashsize = 0;
}

static int collectClient(void *value, void *user)
{
    ClientResourceTable *t = (ClientResourceTable *)value;
    uint32_t **cursor = (uint32_t **)user;
    *(*cursor)++ = t->index;
    return 1;
}

// Compares instead of subtracting, since the difference of two 32-bit unsigned values may not fit
// an int.
static int byIndexDescending(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? 1 : x > y ? -1 : 0;
}

// Client indices that have a table entry, highest first; NULL when there is none.
static uint32_t *clientsDescending(int *count)
{
    *count = s_clients ? countQHash(s_clients) : 0;
    if (*count <= 0)
        return NULL;
    uint32_t *list = (uint32_t *)malloc((size_t)*count * sizeof *list);
    if (!list) {
        *count = 0;
        return NULL;
    }
    uint32_t *cursor = list;
    foreachQHash(s_clients, collectClient, &cursor);
    qsort(list, (size_t)*count, sizeof *list, byIndexDescending);
    return list;
}

// Works from a snapshot of indices and looks each table up again, so the map is not being iterated
// while delete functions run.
void FreeClientResourcesFrom(uint32_t lowest)
{
    int n;
    uint32_t *list = clientsDescending(&n);
    for (int i = 0; i < n; i++)
        if (list[i] >= lowest)
            FreeClientResources(list[i]);
    free(list);
}

void FreeAllGCs(void)
{
    int n;
    uint32_t *list = clientsDescending(&n);
    for (int i = 0; i < n; i++) {
        ClientResourceTable *t = lxClientTable(list[i]);
        for (int b = 0; t && t->resources && b < t->buckets; b++) {
            ResourceRec **prev = &t->resources[b];
            while (t->resources && *prev) {
                ResourceRec *r = *prev;
                if (r->type != RT_GC) {
                    prev = &r->next;
                    continue;
                }
                *prev = r->next;
                t->elements--;
                releaseNode(r);
            }
        }
    }
    free(list);
}

// Records go first, because releasing them still uses s_mapper and may need the root. Once
// numbering restarts at 1024 with s_wrapped cleared, _newXid no longer checks for numbers in use,
// so old mapper entries must not remain.
void FreeAllResources(void)
{
    forgetHits();
    FreeClientResourcesFrom(0);
    _rootWindow = NULL;
    cleanWM();
    s_nextXid = FIRST_XID;
    s_wrapped = 0;
    if (s_mapper)
        cleanQHash(s_mapper);
}

// Swaps the pointer in the newest matching record and returns 0 if there is none. The old object
// is not freed, and the new one must begin with an IdPairRec carrying the local id.
int ChangeResourceValue(uint32_t id, uint32_t type, void *value)
{
    ClientResourceTable *t = lxClientTable(lxClientIndex(id));
    if (!t || !t->resources)
        return 0;
    for (ResourceRec *r = *bucketOf(t, id); r; r = r->next)
        if (r->id == id && r->type == type) {
            forgetHits();
            r->value = value;
            return 1;
        }
    return 0;
}

// Type 0 selects all records. The next pointer is read before the call because fn may free the
// record it is given. When the record count changes, the bucket is walked again from its head, so
// fn must cope with seeing a record twice.
void FindClientResourcesByType(uint32_t client, uint32_t type,
                               void (*fn)(void *value, uint32_t id, void *data), void *data)
{
    ClientResourceTable *t = lxClientTable(client);
    for (int b = 0; t && t->resources && b < t->buckets; b++) {
        ResourceRec *r = t->resources[b];
        while (r) {
            ResourceRec *next = r->next;
            if (!type || r->type == type) {
                int elements = t->elements;
                fn(r->value, r->id, data);
                if (!t->resources)
                    return;
                if (t->elements != elements)
                    next = t->resources[b];  // walk this bucket again
            }
            r = next;
        }
    }
}

void FindAllClientResources(uint32_t client,
                            void (*fn)(void *value, uint32_t id, uint32_t type, void *data),
                            void *data)
{
    ClientResourceTable *t = lxClientTable(client);
    for (int b = 0; t && t->resources && b < t->buckets; b++) {
        ResourceRec *r = t->resources[b];
        while (r) {
            ResourceRec *next = r->next;
            int elements = t->elements;
            fn(r->value, r->id, r->type, data);
            if (!t->resources)
                return;
            if (t->elements != elements)
                next = t->resources[b];
            r = next;
        }
    }
}

// ---- Local ids ---------------------------------------------------------------

void init_mapper(void)
{
    if (s_mapper)
        cleanQHash(s_mapper);
    else
        s_mapper = newQHash(NULL);
}

uint32_t _remove_mapper(uint32_t local)
{
    return s_mapper ? fromValue(delQHash(s_mapper, local)) : 0;
}

void set_xid_range(uint32_t mask, uint32_t base)
{
    s_xidMask = mask;
    s_xidBase = base;
    if (__trace__ & TRACE_RESOURCE)
        _debug("set_xid_range: base=0x%x mask=0x%x xid(%x-%x)\n", base, mask, FIRST_XID, mask);
}

// Steps through 1024..mask and back to the start: with mask 0x7FF, 0x7FF is followed by 0x400. The
// 64-bit sum keeps a full 32-bit mask from overflowing.
static uint32_t nextNumber(uint32_t n)
{
    return (uint64_t)n + 1 > s_xidMask ? (uint32_t)FIRST_XID : n + 1;
}

// With mask 0x7FF and base 0x200000 the first pass hands out 0x200400 to 0x2007FF without a check.
// After that it searches from the last position for a number that s_mapper does not hold, and
// returns 0 after one full round or when the mask is below 1024.
uint32_t _newXid(void)
{
    if (s_xidMask < FIRST_XID)
        return 0;
    uint32_t n = s_nextXid;
    if (!s_wrapped) {
        if ((uint64_t)n + 1 > s_xidMask) {
            s_nextXid = FIRST_XID;
            s_wrapped = 1;
        } else {
            s_nextXid = n + 1;
        }
        return n | s_xidBase;
    }
    if (n < FIRST_XID || n > s_xidMask)
        n = FIRST_XID;
    uint32_t cur = n;
    do {
        uint32_t id = cur | s_xidBase;
        if (!x2lx(id)) {
            s_nextXid = nextNumber(cur);
            return id;
        }
        cur = nextNumber(cur);
    } while (cur != n);
    return 0;
}

// Gives out 1 to 1022 combined with the base, then 0 until reset_fake_id. These ids are not
// entered in s_mapper.
uint32_t tvmFakeID(void)
{
    if (s_fakeId > LAST_FAKE_ID)
        return 0;
    return s_xidBase | s_fakeId++;
}

void reset_fake_id(void)
{
    s_fakeId = 1;
}

uint32_t tvmRootWindow(void)
{
    return _rootWindow ? _rootWindow->drawable.id : 0;
}

uint32_t tvmRootWindowXID(void)
{
    return _rootWindow ? _rootWindow->drawable.local : 0;
}

uint32_t getTvmRootID(void)
{
    return xdt.display_mode == 2 ? tvmRootWindowXID() : 0;
}

// ---- Visual maps -------------------------------------------------------------

static int visualBucket(uint32_t v)
{
    // The low 12 bits choose the bucket, so visuals 0x21 and 0x1021 share one.
    return (int)(v & 0xFFF);
}

int init_visual_mapper(void)
{
    if (s_lx2xVisual)
        cleanQHash(s_lx2xVisual);
    else
        s_lx2xVisual = newQHash(visualBucket);
    if (s_x2lxVisual)
        cleanQHash(s_x2lxVisual);
    else
        s_x2lxVisual = newQHash(visualBucket);
    return s_lx2xVisual && s_x2lxVisual;
}

int add_visual_map(uint32_t lxVisual, uint32_t xVisual)
{
    int ok = s_lx2xVisual && s_x2lxVisual && putQHash(s_lx2xVisual, lxVisual, asValue(xVisual));
    // Several LeanX visuals may share one X visual, and the first keeps the way back: after 0x21
    // -> 0x40 and 0x22 -> 0x40, LxVid(0x40) is 0x21.
    if (ok && !getQHash(s_x2lxVisual, xVisual))
        ok = putQHash(s_x2lxVisual, xVisual, asValue(lxVisual));
    if (!ok) {
        if (__trace__ & TRACE_ERROR)
            _debug("Fail to add visual mapper: LeanX 0x%x -> X 0x%x\n", lxVisual, xVisual);
        return 0;
    }
    if (__trace__ & TRACE_RESOURCE)
        _debug("Visual mapping: LeanX 0x%x -> X 0x%x\n", lxVisual, xVisual);
    return 1;
}

uint32_t XVid(uint32_t lxVisual)
{
    return s_lx2xVisual ? fromValue(getQHash(s_lx2xVisual, lxVisual)) : 0;
}

uint32_t LxVid(uint32_t xVisual)
{
    return s_x2lxVisual ? fromValue(getQHash(s_x2lxVisual, xVisual)) : 0;
}
