// Config files and blocks: server-side INI files held in memory as sections of key, value
// and changed flag. Setting a key marks it changed; only changed keys go back to the server.
// Names of sections and keys match without regard to case, values with it.
// Not thread-safe: one thread (the GUI thread) per file or block.
#pragma once

#include <stdint.h>

#include "foundation/nameidx.h"

enum { CFG_VALUE_SIZE = 4096, CFG_GROW = 32 };

struct CfgEntry {
    char *key;
    char *value;
    int32_t changed;
};

struct CfgBlock {
    char tag[4];  // "Cfg"
    char *name;   // "" when made without a name
    int32_t count;
    int32_t capacity;
    CfgEntry *entries;
    NameIndex keys;  // entry of each key; entries change only through the calls below
};

struct CfgFile {
    char tag[4];  // "Cfil"
    int32_t count;
    int32_t capacity;
    CfgBlock **blocks;
    NameIndex sections;  // block of each name; blocks change only through the calls below
};

CfgFile *CFG_newFile(void);
void CFG_freeFile(CfgFile *file);
void CFG_clearFile(CfgFile *file);  // frees the blocks, keeps the file and its capacity
CfgBlock *CFG_newBlock(const char *name);
void CFG_freeBlock(CfgBlock *block);

// The section of that name (NULL means ""), added empty when missing; NULL only when adding
// failed.
CfgBlock *CFG_getSection(CfgFile *file, const char *name);
// Appends an empty section unless one of that name exists (an existing one is left as it is).
void CFG_addEmptySectionToFile(CfgFile *file, const char *name);
// Merges the block into the section of its name with CFG_setKey, or appends a copy (flags
// kept). The caller keeps the block.
void CFG_addSectionToFile(CfgFile *file, const CfgBlock *block);

// Copies the value, else the default, else "" into dest (CFG_VALUE_SIZE bytes: at most 4095
// characters, always terminated).
void CFG_getKey(const CfgBlock *block, const char *key, char *dest, const char *def);
// The value's leading decimal number (atoi), else the default.
int CFG_getIntKey(const CfgBlock *block, const char *key, int def);
// NULL key or value means "". A new key or a different value sets the changed flag; an
// equal value changes nothing.
void CFG_setKey(CfgBlock *block, const char *key, const char *value);

int CFG_countChangedKeys(const CfgBlock *block);
int CFG_countChangedSections(const CfgFile *file);
void CFG_clearChangedFlag(CfgBlock *block);
void CFG_clearChangedFlagFile(CfgFile *file);

void CFG_debugPrintBlock(const CfgBlock *block, unsigned int level);
void CFG_debugPrintFile(const CfgFile *file, unsigned int level);

// INI text on disk (not used by the client itself).
CfgFile *CFG_readFromDisk(const char *path);
int CFG_writeToDisk(const CfgFile *file, const char *path);
