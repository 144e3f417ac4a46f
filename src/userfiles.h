// Server-side user files: the UserFile record (owner, type letter, name, extra, carried as
// one comma-separated text), its protocol element, and the category 25 requests that list,
// read, write, copy, rename and delete them; also the system fonts list (19,16).
#pragma once

#include <stdint.h>

#include "foundation/plist.h"
#include "src/config.h"
#include "src/protocol_elements.h"

// Status values of this family.
enum {
    LXPM_UF_NO_SUCH = 130,
    LXPM_UF_NO_PERMISSION = 131,
    LXPM_UF_INVALID_FILENAME = 132,
    LXPM_UF_NO_SUCH_USER = 161,
    LXPM_UF_FILE_EXISTS = 162,
};

struct UserFile {
    char *owner;  // "" own file, "-" shared, else a group
    int32_t type; // 'p'/'e' Xdeskset, 's'/'f' Xrunspec, 'c'/'d' other, 'm'/'g'
    char *name;
    char *extra;
    char *csv;    // the text on the wire
    int32_t shared;
};

struct UserFileListEntry {
    UserFile *file;
    uint32_t u;
    int32_t flag;  // bit 0 of the element's d
};

UserFile *ufFromComponents(const char *owner, int type, const char *name, const char *extra);
UserFile *ufFromCSV(const char *text);  // server texts are kept as they came
void ufFree(UserFile *uf);
void freeUserFileList(PLIST list);

// The element: the CSV text as a string; no file is the empty string.
int writePEUserFile(LXPMRequest *r, const UserFile *uf);
int readPEUserFile(LXPMConnection *c, UserFile **uf);

int LXPMGetUserFileList(LXPMConnection *c, const UserFile *pattern, int extraInfo, int *status,
                        PLIST *list);
int LXPMDeleteUserFile(LXPMConnection *c, const UserFile *file, int *status);
int LXPMRenameUserFile(LXPMConnection *c, const UserFile *oldFile, const UserFile *newFile,
                       int *status);
int LXPMCopyUserFile(LXPMConnection *c, const UserFile *source, const UserFile *dest, int *status);
int LXPMGetUserFileIniSections(LXPMConnection *c, const UserFile *file, CfgFile *sections,
                               int *status);
int sendLXPMGetUserFileIniSections(LXPMConnection *c, const UserFile *file, const CfgFile *sections);
int readLXPMGetUserFileIniSections(LXPMConnection *c, CfgFile *sections, int *status);
int LXPMSaveUserFileIniSections(LXPMConnection *c, const UserFile *file, const CfgFile *sections,
                                int *status);
int sendLXPMSaveUserFileIniSections(LXPMConnection *c, const UserFile *file,
                                    const CfgFile *sections);
int readLXPMSaveUserFileIniSections(LXPMConnection *c, int *status);
// *bytes: new buffer of *length bytes (one spare NUL after them).
int LXPMGetUserFile(LXPMConnection *c, const UserFile *file, int *status, uint32_t *length,
                    uint8_t **bytes);
int LXPMSaveUserFile(LXPMConnection *c, const UserFile *file, int overwrite, uint32_t length,
                     const void *bytes, int *status);

// 19,16: a list of GenericListElement, freed with LXPMFreeGenericList.
int LXPMGetSystemFonts(LXPMConnection *c, int *status, PLIST *list);
int sendLXPMGetSystemFonts(LXPMConnection *c);
int readLXPMGetSystemFonts(LXPMConnection *c, int *status, PLIST *list);
