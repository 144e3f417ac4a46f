// The LeanX image requests: PutImage (tight-coded, possibly stored in or taken from the
// pixmap cache), PutMemImage (from the memory ring) and GetImage, answered upstream with
// message 14 once the local reply arrives. Engine thread.
#ifndef TVMXC_DIX_LEANX_IMAGE_H
#define TVMXC_DIX_LEANX_IMAGE_H

#include <stdint.h>

enum { UP_GET_IMAGE = 14 };

int lxPutImage(const uint8_t *p, int n);
int lxGetImage(const uint8_t *p, int n);
int lxPutMemImage(const uint8_t *p, int n);

// Frees the GetImage requests still waiting for a local reply: their callbacks are dropped
// once the X generation changes (ResetAll) or the connection ends.
void lxImageDropPending(void);
// GetImage requests waiting for a local reply (tests).
int lxImagePendingCount(void);

#endif
