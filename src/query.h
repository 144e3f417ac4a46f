// Generic list elements (two numbers and a text per element) and the typed
// records the list replies are turned into. Lists are PLISTs whose data are
// these records; each record type has its list free function.
#pragma once

#include <stdint.h>

#include "foundation/plist.h"

struct GenericListElement {
    uint32_t u;
    int32_t d;
    char *s;        // owned, NUL-terminated
    uint32_t slen;  // byte length of s as it came (s may hold NUL bytes)
};

struct ServerFile {
    char *name;
    int32_t time;
    uint32_t size;
    int32_t kind;
};

struct ClusterNode {
    char *name;
    int32_t port;
};

struct LocalProxy {
    int32_t display;
    char *xdeskset;
    char *node;
};

struct ShareableProxy {
    uint32_t participants;
    int32_t display;
    char *node;
    char *owner;
    char permission;
    uint32_t address;  // network byte order
    int32_t number;
};

struct SuspendedProxy {
    uint32_t time;  // seconds since 1970, unsigned
    int32_t display;
    char *xdeskset;
    char *suspendedFrom;
    char *node;
    char *description;
    uint32_t address;  // network byte order
    uint16_t port;
    uint8_t running;
    uint8_t suspended;
};

struct UsersListEntry {
    char *name;
    uint32_t value;
};

// Element made of copies; NULL when memory runs out.
GenericListElement *genericNewElement(uint32_t u, int32_t d, const char *s, uint32_t slen);
void freeGenericGetList(PLIST list);
void LXPMFreeGenericList(PLIST list);
void debugPrintGenericList(unsigned int level, PLIST list);

// 32 hex digits: IPv4 from the last 8 (network order); any other length 255.255.255.255.
uint32_t ipFromString(const char *text);

// Record from one element; NULL when memory runs out.
ServerFile *serverFileFromElement(const GenericListElement *e);
ClusterNode *clusterNodeFromElement(const GenericListElement *e);
LocalProxy *localProxyFromElement(const GenericListElement *e);
ShareableProxy *shareableProxyFromElement(const GenericListElement *e);
SuspendedProxy *suspendedProxyFromElement(const GenericListElement *e);

int convertGenericListToServerFileList(PLIST generic, PLIST *out);
int addUserToUsersList(PLIST *list, const char *name, uint32_t value);
int isUserInUsersList(PLIST list, const char *name);

// One record (for a record that could not be appended).
void freeServerFileRecord(void *record);
void freeShareableProxyRecord(void *record);
void freeClusterNodeRecord(void *record);
void freeLocalProxyRecord(void *record);
void freeSuspendedProxyRecord(void *record);
void freeUsersListRecord(void *record);

void freeServerFileList(PLIST list);
void freeShareableProxyList(PLIST list);
void freeNodeList(PLIST list);
void freeLocalProxyList(PLIST list);
void freeSuspendedProxyList(PLIST list);
void freeUsersList(PLIST list);
