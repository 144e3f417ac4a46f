// Queues: the mutex-guarded FIFO of pointers shared between the GUI thread and
// the engine thread (mtq), plus two single-threaded queues kept for library
// completeness: a growable queue of fixed-size elements and a byte ring.
#pragma once

#include <pthread.h>
#include <stddef.h>

// FIFO of non-NULL pointers under its own mutex. Holds at most capacity - 1
// items (read == write means empty); grows by 256 slots, never shrinks.
// Items are not owned: whoever takes one owns it.
struct MtqQueue {
    pthread_mutex_t mutex;
    void **ring;
    int read;
    int write;
    int capacity;
};

enum { MTQ_GROW_STEP = 256 };

MtqQueue *mtqInit(void);
// 0 without queue, for a NULL item, or when the ring cannot grow (queue unchanged).
int mtqPut(MtqQueue *q, void *item);
// Oldest item, or NULL when empty or without queue.
void *mtqGet(MtqQueue *q);
int mtqCount(MtqQueue *q);
// Frees the ring and the record; the items are left to their owners.
void mtqDestroy(MtqQueue *q);

// Growable queue of fixed-size elements (no lock). The handle stays valid
// across growth; the element storage lives behind it.
struct CQueue {
    int capacity;
    int count;
    int elemSize;
    int read;
    int write;
    unsigned char *elems;
};

enum { CQUEUE_INITIAL = 32 };

CQueue *newCQueue(int elemSize);
int putCQueue(CQueue *q, const void *elem);
int getCQueue(CQueue *q, void *dest);
int countCQueue(CQueue *q);
void cleanCQueue(CQueue *q);
void freeCQueue(CQueue *q);

// Byte ring (no lock) in one allocation, released with free(): size is
// capacity + 1 so that read == write means empty.
struct circularQueue {
    int size;
    int read;
    int write;
    // the ring's bytes follow the record
};

circularQueue *newCircularQueue(int capacity);
// All n bytes or nothing: 0 for n < 1, no bytes, or fewer than n bytes free.
int circularQueuePut(circularQueue *r, const void *bytes, int n);
// Removes up to n bytes, copying them to dest when given; returns the count.
int circularQueueGet(circularQueue *r, void *dest, int n);
int circularQueueCount(circularQueue *r);
int circularQueueAvailable(circularQueue *r);
int circularQueueCapacity(circularQueue *r);
void circularQueueReset(circularQueue *r);
