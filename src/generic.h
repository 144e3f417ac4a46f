// The shapes most LXPM requests take (list, get file, save file, delete file, get and save
// sections, send files), the file-list element and the upload of a local file into a
// request. Each send function builds and sends one request; its read function reads the
// reply head with the same category and code and the reply's elements.
#pragma once

#include <stdint.h>

#include "foundation/plist.h"
#include "src/config.h"
#include "src/protocol_elements.h"

// Largest file a get-file reply may announce (bytes); larger ones fail before allocating.
enum { GENERIC_DEFAULT_MAX_FILE = 64 * 1024 * 1024 };
uint32_t genericSetMaxFileSize(uint32_t bytes);  // returns the previous limit

// The connection's request started with category and code, or NULL (with the bad-object
// line naming module and line) for a bad handle.
LXPMRequest *genericStart(LXPMConnection *c, uint8_t category, uint8_t code, const char *module,
                          int line);
// The request trace: function, category, code, server kind and peer.
void genericTraceRequest(LXPMConnection *c, const char *function, uint8_t category, uint8_t code);
void genericTraceReply(const char *function, uint8_t category, uint8_t code, int status);

int sendGenericGetList(LXPMConnection *c, uint8_t category, uint8_t code, uint8_t flags,
                       const char *pattern);
// Appends GenericListElement records to *list.
int readGenericGetList(LXPMConnection *c, uint8_t category, uint8_t code, int *status, PLIST *list);

int sendGenericGetFile(LXPMConnection *c, uint8_t category, uint8_t code, const char *name);
// *bytes: new zero-filled buffer of *length bytes (one spare NUL after them).
int readGenericGetFile(LXPMConnection *c, uint8_t category, uint8_t code, int *status,
                       uint8_t **bytes, uint32_t *length);

int sendGenericSaveFile(LXPMConnection *c, uint8_t category, uint8_t code, uint8_t flag,
                        const char *name, const void *bytes, uint32_t length);
int readGenericSaveFile(LXPMConnection *c, uint8_t category, uint8_t code, int *status);

int sendGenericDeleteFile(LXPMConnection *c, uint8_t category, uint8_t code, const char *name);
int readGenericDeleteFile(LXPMConnection *c, uint8_t category, uint8_t code, int *status);

// Sends the section names of the file's blocks.
int sendGenericGetIniSections(LXPMConnection *c, uint8_t category, uint8_t code, const char *file,
                              const CfgFile *sections);
// Empties *sections first; fills it with the blocks read, flags cleared.
int readGenericGetIniSections(LXPMConnection *c, uint8_t category, uint8_t code, int *status,
                              CfgFile *sections);
// Sends the changed blocks with their changed keys only.
int sendGenericSaveIniSections(LXPMConnection *c, uint8_t category, uint8_t code, const char *file,
                               const CfgFile *sections);
int readGenericSaveIniSections(LXPMConnection *c, uint8_t category, uint8_t code, int *status);

int sendGenericGetBigFiles(LXPMConnection *c, uint8_t category, uint8_t code, uint8_t compression,
                           uint32_t count, const char *const *names);
int readGenericGetBigFiles(LXPMConnection *c, uint8_t category, uint8_t code, int *status,
                           uint8_t *compression, char **authData);

// Appends name, size and content of a local file to the connection's request.
int sendGenericFile(LXPMConnection *c, const char *path);
// File-list element: 32-bit count, then (name, hash) per entry.
int sendGenericFileList(LXPMRequest *r, PLIST files);
int readGenericFileList(LXPMConnection *c, PLIST *files);
