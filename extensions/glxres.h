// The resource records of the session's GLX objects: client states, contexts, pixmaps,
// windows and pbuffers, each an id pair whose delete function releases the local object.
// Engine thread only.
#ifndef TVMXC_EXTENSIONS_GLXRES_H
#define TVMXC_EXTENSIONS_GLXRES_H

#include <stdint.h>

#include "dix/resource.h"

// Creators: the record registered under its type with its local id; NULL when the
// allocation or the registration fails (a failed registration released the record).
IdPairRec *CreateGLXContext(uint32_t id);
IdPairRec *CreateGLXPixmap(uint32_t id);
IdPairRec *CreateGLXWindow(uint32_t id);
IdPairRec *CreateGLXPbuffer(uint32_t id);
// Registered under the last LeanX id of client `index`'s range, so that freeing that
// client's resources resets its GLX state; where the id mask gives no such range, under the
// index itself in client 0's range; NULL when the mask gives neither.
IdPairRec *CreateGLXClient(uint32_t index);

uint32_t FreeGLXContext(void *record, uint32_t id);
uint32_t FreeGLXPixmap(void *record, uint32_t id);
uint32_t FreeGLXWindow(void *record, uint32_t id);
uint32_t FreeGLXPbuffer(void *record, uint32_t id);
uint32_t FreeGLXClient(void *record, uint32_t id);

// Installs the delete functions of the GLX types.
void glxRegisterResourceTypes(void);

#endif
