// Hand-over of the requests that a Bundle held to the LeanX input: they are
// spliced in right after the Bundle request, so the parser meets them next.
#pragma once
#include <stdint.h>

struct PioRec;

typedef int (*FakeRequestSplice)(PioRec *connection, const uint8_t *bytes, int n);
// The LeanX connection installs its input splice here; NULL removes it.
void pioSetFakeRequestSplice(FakeRequestSplice splice);
// 1 when the bytes were spliced; 0 without connection, bytes or splice, or for n < 1.
int pioInsertFakeRequests(PioRec *connection, const uint8_t *bytes, int n);
