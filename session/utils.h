// Small services of session control: the last error text, string and path helpers,
// CR LF conversion of downloaded text, the font-cache clean-up, running an external
// program, and the password wrappers that follow the server's cipher choice.
#pragma once

#include "src/lxpmxclientprotocol.h"  // ServerUseAES256

// Last error text: stored English text, handed out once per store.
void UTILSsetLastErrorMsg(const char *text);
const char *UTILSgetLastErrorMsg(void);
const char *UTILSgetLastErrorMsg1(void);

void UTILSsetString(char **target, const char *source);
const char *UTILSgetenv(const char *name);
const char *UTILSskipLeadingWhitespaces(const char *text);
char *UTILSfileFromPath(const char *path);
char *UTILSdirFromPath(const char *path);
int UTILSmakeSureDirExist(const char *path);

// One whole text: every CR LF becomes LF in place; a lone CR stays.
void UTILSdosToUNIX(char *buffer, int *length);
void UTILSdoCRLFConvert(char *buffer, int *length);

// A text that arrives in pieces: a CR at the end of one piece is held back until the
// next piece shows whether an LF follows, so a CR LF split across pieces still gives
// one LF and a lone CR is never lost.
struct UtilsCrlfStream {
    int pendingCR;
};
// Converts in place; the buffer must have room for *length + 1 bytes (a held-back
// CR may be put in front).
void UTILScrlfStreamConvert(UtilsCrlfStream *s, char *buffer, int *length);
// End of the text: writes the held-back CR, if any, to out; returns 0 or 1.
int UTILScrlfStreamEnd(UtilsCrlfStream *s, char *out);

void UTILScleanupFonts(void);

// Runs argv[0] (PATH search, no shell); exit status 0-255 (0 after a signal),
// -1 no memory, -2 cannot be found or started, -3 end not collected.
int UTILSrunCommand(char *const argv[]);
const char *UTILSgetCommandRunErrMsg(void);

void UTILSencryptPassword(const char *plain, char **out);
void UTILSdecryptPassword(const char *text, char **out);

void UTILSSetSSHOnly(int flag);
int UTILSGetSSHOnly(void);
