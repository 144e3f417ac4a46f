// Reading the session configuration record (dix/sessionconfig.h) from a config block of the
// proxy manager or from an Xdeskset file.
#pragma once

#include "dix/sessionconfig.h"

struct CfgBlock;

// Fills the record from the block (NULL: numbers and switches back to their defaults, texts
// kept) under the record's lock; returns the new EnableSharing.
int XDESKSETreadConfigBlock(const CfgBlock *block);
const char *XDESKSETgetDefaultCustomTitle(void);
void XDESKSETload(const char *file);
void XDESKSETinit(void);
