// Atoms: the fixed LeanX numbering (1-68 the predefined X atoms, 69-133 the display core's
// names interned on the local display at start) and the two translations. Engine thread.
#ifndef TVMXC_DIX_ATOMS_H
#define TVMXC_DIX_ATOMS_H

#include <stdint.h>

enum { LX_LAST_PREDEFINED_ATOM = 68, LX_FIRST_NAMED_ATOM = 69, LX_LAST_ATOM = 133 };

// Names of LeanX atoms 69..133, then one more name that has no LeanX number.
extern const char *const lxAtomNames[];
extern const int lxAtomNameCount;

// Local atom of "QRN_LXID" and of the session's default text type.
extern uint32_t AtomLxid;
extern uint32_t xaDefaultTextType;

// Fills the table by round trips on the engine's X11 connection.
void initAtoms(void);
uint32_t xAtom(uint32_t lxAtom);
uint32_t lxAtom(uint32_t localAtom);

#endif
