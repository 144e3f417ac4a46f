// Lists of files with a content hash (base64 of an MD5 digest), held as PLIST elements.
#pragma once

#include "foundation/plist.h"

struct FLE {
    char *path;
    char *hash;
    int size;   // -1 = not set
    int flags;  // the caller's
};

int FILELISTaddFileToList(PLIST *list, const char *path, const char *hash, int size, int flags);
void FILELISTfree(PLIST list);
const char *FLE_GetFilePath(const FLE *e);
const char *FLE_GetHash(const FLE *e);
int FLE_GetFileSize(const FLE *e);
// Text after the path's last '/' (the whole path without one); NULL for a NULL path.
const char *FLE_GetFileName(const FLE *e);
int FLE_UpdateHash(FLE *e, const char *hash);
void FILELISTdebugPrintFiles(PLIST list, unsigned int level);
// New list of copies of the entries of list that are new or changed against reference.
PLIST FILELISTgetChangedFile(PLIST reference, PLIST list);
void FILELISTcorrectPath(PLIST list, PLIST fullPaths);

// out: at least 25 bytes. 1.
int generateStringHash(const char *text, char *out);
// Hash of the file's content with '/' among the first 32 characters made '-'; 0 when the
// path is missing, a directory or unreadable.
int generateFileHash(const char *path, char *out);
