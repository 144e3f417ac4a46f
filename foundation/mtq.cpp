/*
 * Implements three first-in, first-out stores over circular storage, each with a read and a write
 * index that wrap at the end. The pointer queue takes its mutex around each put, get and count, so
 * several threads can share it. The element queue and the byte ring take no lock. The pointer
 * queue and the byte ring treat equal indexes as empty and therefore keep one slot free, while the
 * element queue fills its slots completely and tells full from empty by a separate count.
 */
#include "foundation/mtq.h"

#include <stdlib.h>
#include <string.h>

MtqQueue *mtqInit(void)
{
    MtqQueue *q = (MtqQueue *)calloc(1, sizeof *q);
    if (!q)
        return NULL;
    q->ring = (void **)calloc(MTQ_GROW_STEP, sizeof(void *));
    if (!q->ring) {
        free(q);
        return NULL;
    }
    q->capacity = MTQ_GROW_STEP;
    pthread_mutex_init(&q->mutex, NULL);
    return q;
}

// Reads both indexes, so the caller must hold the mutex. With read 250, write 4 and capacity 256
// the items wrap, which gives 256 - 250 + 4 = 10.
static int mtqStored(const MtqQueue *q)
{
    return q->write >= q->read ? q->write - q->read : q->capacity - q->read + q->write;
}

// Caller holds the mutex. Unwraps the items into a larger ring.
static int mtqGrow(MtqQueue *q, int stored)
{
    int cap = q->capacity + MTQ_GROW_STEP;
    void **ring = (void **)malloc((size_t)cap * sizeof(void *));
    if (!ring)
        return 0;
    if (q->write >= q->read) {
        memcpy(ring, q->ring + q->read, (size_t)stored * sizeof(void *));
    } else {
        // With capacity 256, read 200 and write 199, tail is 56: slots 200 to 255 are copied
        // first, then slots 0 to 198, and write becomes 255. The order of the items is kept.
        int tail = q->capacity - q->read;
        memcpy(ring, q->ring + q->read, (size_t)tail * sizeof(void *));
        memcpy(ring + tail, q->ring, (size_t)q->write * sizeof(void *));
    }
    free(q->ring);
    q->ring = ring;
    q->capacity = cap;
    q->read = 0;
    q->write = stored;
    return 1;
}

int mtqPut(MtqQueue *q, void *item)
{
    // A NULL item would read back as an empty queue.
    if (!q || !item)
        return 0;
    pthread_mutex_lock(&q->mutex);
    int stored = mtqStored(q);
    // Grows while one slot is still free, because filling the last one would make write equal
    // read, and a full ring would then look empty.
    if (stored == q->capacity - 1 && !mtqGrow(q, stored)) {
        pthread_mutex_unlock(&q->mutex);
        return 0;
    }
    q->ring[q->write] = item;
    if (++q->write == q->capacity)
        q->write = 0;
    pthread_mutex_unlock(&q->mutex);
    return 1;
}

void *mtqGet(MtqQueue *q)
{
    if (!q)
        return NULL;
    void *item = NULL;
    pthread_mutex_lock(&q->mutex);
    if (q->read != q->write) {
        item = q->ring[q->read];
        if (++q->read == q->capacity)
            q->read = 0;
    }
    pthread_mutex_unlock(&q->mutex);
    return item;
}

int mtqCount(MtqQueue *q)
{
    if (!q)
        return 0;
    pthread_mutex_lock(&q->mutex);
    int n = mtqStored(q);
    pthread_mutex_unlock(&q->mutex);
    return n;
}

void mtqDestroy(MtqQueue *q)
{
    if (!q)
        return;
    // Waits for a call that is still inside the queue. No thread may start another one from here
    // on, as the mutex goes away with the record.
    pthread_mutex_lock(&q->mutex);
    free(q->ring);
    q->ring = NULL;
    q->read = q->write = 0;
    pthread_mutex_unlock(&q->mutex);
    pthread_mutex_destroy(&q->mutex);
    free(q);
}

// ---- growable queue of fixed-size elements

CQueue *newCQueue(int elemSize)
{
    if (elemSize <= 0)
        return NULL;
    CQueue *q = (CQueue *)calloc(1, sizeof *q);
    if (!q)
        return NULL;
    q->elems = (unsigned char *)malloc((size_t)CQUEUE_INITIAL * (size_t)elemSize);
    if (!q->elems) {
        free(q);
        return NULL;
    }
    q->capacity = CQUEUE_INITIAL;
    q->elemSize = elemSize;
    return q;
}

static unsigned char *cqSlot(CQueue *q, int i)
{
    return q->elems + (size_t)i * (size_t)q->elemSize;
}

int putCQueue(CQueue *q, const void *elem)
{
    if (!q || !elem)
        return 0;
    if (q->count == q->capacity) {
        // Keeps the doubled storage within 1 << 30 bytes, so cap cannot overflow an int. For
        // elements of 1024 bytes the last growth starts at 524288 slots.
        if (q->capacity > (1 << 29) / q->elemSize)
            return 0;
        int cap = q->capacity * 2;
        unsigned char *e = (unsigned char *)malloc((size_t)cap * (size_t)q->elemSize);
        if (!e)
            return 0;
        size_t es = (size_t)q->elemSize;
        int tail = q->capacity - q->read;  // full: count == capacity, data runs from read
        memcpy(e, cqSlot(q, q->read), (size_t)tail * es);
        memcpy(e + (size_t)tail * es, q->elems, (size_t)q->read * es);
        free(q->elems);
        q->elems = e;
        q->read = 0;
        q->write = q->count;
        q->capacity = cap;
    }
    memcpy(cqSlot(q, q->write), elem, (size_t)q->elemSize);
    if (++q->write == q->capacity)
        q->write = 0;
    q->count++;
    return 1;
}

int getCQueue(CQueue *q, void *dest)
{
    if (!q || q->count == 0)
        return 0;
    // A null dest drops the oldest element without copying it.
    if (dest)
        memcpy(dest, cqSlot(q, q->read), (size_t)q->elemSize);
    if (++q->read == q->capacity)
        q->read = 0;
    q->count--;
    return 1;
}

int countCQueue(CQueue *q)
{
    return q ? q->count : 0;
}

void cleanCQueue(CQueue *q)
{
    if (!q)
        return;
    q->count = q->read = q->write = 0;
    // Gives back the memory of a grown queue. If realloc fails, the larger block and its capacity
    // stay in use together, so the queue remains consistent.
    if (q->capacity != CQUEUE_INITIAL) {
        unsigned char *e = (unsigned char *)realloc(q->elems, (size_t)CQUEUE_INITIAL * (size_t)q->elemSize);
        if (e) {
            q->elems = e;
            q->capacity = CQUEUE_INITIAL;
        }
    }
}

void freeCQueue(CQueue *q)
{
    if (!q)
        return;
    free(q->elems);
    free(q);
}

// ---- byte ring

static unsigned char *ringBytes(circularQueue *r)
{
    return (unsigned char *)(r + 1);
}

circularQueue *newCircularQueue(int capacity)
{
    if (capacity < 1 || capacity > (1 << 30))
        return NULL;
    circularQueue *r = (circularQueue *)calloc(1, sizeof *r + (size_t)capacity + 1);
    if (!r)
        return NULL;
    r->size = capacity + 1;
    return r;
}

int circularQueueCount(circularQueue *r)
{
    if (!r)
        return 0;
    return r->write >= r->read ? r->write - r->read : r->size - r->read + r->write;
}

int circularQueueCapacity(circularQueue *r)
{
    return r ? r->size - 1 : 0;
}

int circularQueueAvailable(circularQueue *r)
{
    return r ? circularQueueCapacity(r) - circularQueueCount(r) : 0;
}

int circularQueuePut(circularQueue *r, const void *bytes, int n)
{
    if (!r || !bytes || n < 1 || circularQueueAvailable(r) < n)
        return 0;
    const unsigned char *src = (const unsigned char *)bytes;
    // Splits the copy where the ring ends. With size 9, write 7 and n 4, two bytes go to offsets 7
    // and 8, two go to offsets 0 and 1, and write becomes 11 % 9 = 2.
    int first = r->size - r->write;
    if (first > n)
        first = n;
    memcpy(ringBytes(r) + r->write, src, (size_t)first);
    memcpy(ringBytes(r), src + first, (size_t)(n - first));
    r->write = (r->write + n) % r->size;
    return 1;
}

int circularQueueGet(circularQueue *r, void *dest, int n)
{
    if (!r || n < 1)
        return 0;
    int stored = circularQueueCount(r);
    if (n > stored)
        n = stored;
    if (dest) {
        unsigned char *out = (unsigned char *)dest;
        int first = r->size - r->read;
        if (first > n)
            first = n;
        memcpy(out, ringBytes(r) + r->read, (size_t)first);
        memcpy(out + first, ringBytes(r), (size_t)(n - first));
    }
    r->read = (r->read + n) % r->size;
    return n;
}

void circularQueueReset(circularQueue *r)
{
    if (r)
        r->read = r->write = 0;
}
