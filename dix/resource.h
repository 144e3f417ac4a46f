// The resource database: every object the proxy created, by LeanX id, with the local X id
// it was given; the local-to-LeanX map; the local id allocator and the internal ids of the
// client's own helper objects; the two visual maps of the GLX layer. Engine thread only.
#ifndef TVMXC_DIX_RESOURCE_H
#define TVMXC_DIX_RESOURCE_H

#include <stdint.h>

struct QHashTable;

// Type codes: the low 29 bits select the delete function, the top three are class bits.
enum : uint32_t {
    RC_DRAWABLE = 0x40000000u,
    RC_TYPEMASK = 0x1FFFFFFFu,
    RC_LASTPREDEF = 16,  // highest type index

    RT_WINDOW = 0xC0000001u,
    RT_PIXMAP = 0xC0000002u,
    RT_GC = 0x80000003u,
    RT_FONT = 4,
    RT_CURSOR = 5,
    RT_COLORMAP = 6,
    RT_CMAPENTRY = 7,
    RT_GLX_CONTEXT = 0xA,
    RT_GLX_PIXMAP = 0x4000000Bu,
    RT_GLX_WINDOW = 0x4000000Cu,
    RT_GLX_PBUFFER = 0x4000000Du,
    RT_GLX_CLIENT = 0xE,
    RT_PICTURE = 0xF,
    RT_GLYPHSET = 0x10,
};

// Every registered object begins with this head; lx2x reads the second word.
struct IdPairRec {
    uint32_t id;     // LeanX id
    uint32_t local;  // local X id
};

// Releases the local object and the object's memory; returns its local id (0: none).
typedef uint32_t (*DeleteType)(void *object, uint32_t id);
// Indexed by type index. A type whose owner has not filled its slot is released by
// freeing the object's memory alone (nothing is sent to the local server).
extern DeleteType DeleteFuncs[RC_LASTPREDEF + 1];

struct ResourceRec {
    ResourceRec *next;
    uint32_t id;
    uint32_t type;
    void *value;
};

struct ClientResourceTable {
    ResourceRec **resources;  // NULL: no table
    int elements;
    int buckets;  // 0 without a table, 64 at creation, at most 2048
    int hashsize;  // 6..11
    uint32_t index;  // client index
};

// From the LeanX setup.
extern uint32_t RESOURCE_ID_MASK;
extern int CLIENTOFFSET;
// One past the highest client index that has been given a table (64 bits: the index of
// id 0xFFFFFFFF under a zero mask is 0xFFFFFFFF).
extern uint64_t MAXCLIENTS;

uint32_t lxClientIndex(uint32_t id);
// The table of a client, NULL when it has none.
ClientResourceTable *lxClientTable(uint32_t client);

uint32_t AddResource(uint32_t id, uint32_t type, void *object);
void *LookupIDByType(uint32_t id, uint32_t type);
void *LookupIDByClass(uint32_t id, uint32_t classes);
uint32_t lx2xLookup(uint32_t code, uint32_t id);
static inline uint32_t lx2x(uint32_t code, uint32_t id);
uint32_t x2lx(uint32_t local);
void FreeResource(uint32_t id, uint32_t skipType);
void FreeResourceByType(uint32_t id, uint32_t type, int skip);
void FreeClientResources(uint32_t client);
// Every client whose index is at least lowest, highest index first.
void FreeClientResourcesFrom(uint32_t lowest);
void FreeAllGCs(void);
void FreeAllResources(void);
int ChangeResourceValue(uint32_t id, uint32_t type, void *value);
void FindClientResourcesByType(uint32_t client, uint32_t type,
                               void (*fn)(void *value, uint32_t id, void *data), void *data);
void FindAllClientResources(uint32_t client,
                            void (*fn)(void *value, uint32_t id, uint32_t type, void *data),
                            void *data);

void init_mapper(void);
uint32_t _remove_mapper(uint32_t local);
void set_xid_range(uint32_t mask, uint32_t base);
uint32_t _newXid(void);
uint32_t tvmFakeID(void);
void reset_fake_id(void);

uint32_t tvmRootWindow(void);
uint32_t tvmRootWindowXID(void);
// The local id of the LeanX root in single-window mode (display mode 2), else 0.
uint32_t getTvmRootID(void);

int init_visual_mapper(void);
int add_visual_map(uint32_t lxVisual, uint32_t xVisual);
uint32_t XVid(uint32_t lxVisual);
uint32_t LxVid(uint32_t xVisual);

// lx2x's last hits, direct-mapped by id and code; any change to the tables empties it, so a
// hit is always an object still registered under that id and code.
struct LxHitRec {
    uint32_t id, code;
    void *obj;
};
enum { LX_HITS = 16 };
extern LxHitRec lxHits[LX_HITS];
struct WindowRec;
extern WindowRec *_rootWindow;

static inline unsigned lxHitIndex(uint32_t code, uint32_t id)
{
    return (id ^ (id >> 4) ^ code) & (LX_HITS - 1);
}

// A hit answered here: the local id (the session's root maps to the fake root, out of line).
static inline uint32_t lx2x(uint32_t code, uint32_t id)
{
    const LxHitRec *hit = &lxHits[lxHitIndex(code, id)];
    if (hit->obj && hit->id == id && hit->code == code) {
        uint32_t local = ((const IdPairRec *)hit->obj)->local;
        if (!(code & RC_DRAWABLE))
            return (code & 0x1F) ? local : 0;
        if (!_rootWindow || local != ((const IdPairRec *)(const void *)_rootWindow)->local)
            return local;
    }
    return lx2xLookup(code, id);
}

#endif
