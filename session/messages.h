// Every text the client shows: named pointers to English texts, which are also the
// message ids of the gettext domain "tvmxc"; and the texts of the proxy's end codes.
#pragma once
#include <stddef.h>

// Holds each English text once, in a macro list that is expanded with different macros: here into
// declarations, in messages.cpp into the pointers and a table of them. The pointers carry English,
// not translations, so a text goes through MSGtr, or through MSGtrf when it is a printf format, at
// the moment it is shown. MSGbindDomain has to run before that, or the catalogues under the
// installation directory are not found and the lookup normally yields English. GetMsgStr
// translates by itself, so its result must not be sent through MSGtr again. The struct is only
// named here because the header needs no more than a pointer to it.
struct tm;

// Used both for binding the catalogue directory and for each lookup, so the two cannot drift
// apart. gettext also derives the file name from it: under the bound directory it looks for
// tvmxc.mo in the LC_MESSAGES directory of the language, for example
// locale/de/LC_MESSAGES/tvmxc.mo. Changing the name therefore means renaming the catalogues as
// well; otherwise no translation is found and the English ids are shown. Because each lookup names
// the domain, the process-wide default set by textdomain plays no part, and other libraries can
// keep using domains of their own.
#define TVMXC_DOMAIN "tvmxc"

// Marks a message id that is translated where it is shown (a window's table of labels).
#define N_(text) text
// Marks option items "label|label..." or "name=label|...", each label translated where shown.
#define N_ITEMS(items) items

// Translation of a message id in the client's domain.
const char *MSGtr(const char *text);
// Translation of a printf format: the catalogue's only when it has the same conversions, in the
// same order, as the English format (else a catalogue could read arguments that are not there);
// otherwise the English format.
const char *MSGtrf(const char *format);
// strftime of the locale's names, as UTF-8 whatever the locale's charset (a shown text); 0 and an
// empty text when it does not fit.
int MSGlocalTime(char *out, size_t n, const char *format, const struct tm *when);
// Binds the client's domain to the catalogues of "locale" under the installation directory, their
// texts given in UTF-8; 1 on success.
int MSGbindDomain(const char *installDir);

// A new text (free it) for a proxy status or end code, with the detail when one is given.
char *GetMsgStr(int code, const char *detail);

// An empty text is one whose wording arrives with the module that shows it.
#define TVMXC_MESSAGES(X) \
    X(MESGtvmProductName, "Tolvar Vimora") \
    X(MESGtvmClient, "Tolvar Vimora Client") \
    X(MESGtvmDesktop, "Tolvar Vimora Desktop") \
    X(MESGtvmLogTitle, "Log") \
    X(MESGdlgActiveSessions, "Tolvar Connection Server - Active Sessions") \
    X(MESGdlgAuthentication, "Tolvar Connection Server Authentication") \
    X(MESGdlgSuspendedSessions, "Tolvar Connection Server - Suspended Sessions") \
    X(MESGdlgSharableSessions, "Tolvar Vimora Shared Sessions") \
    X(MESGdlgServerFiles, "Tolvar Connection Server - Server Files") \
    X(MESGdlgProxyFiles, "Tolvar Connection Server - Proxy Files") \
    X(MESGInfoUnsupportedServerVersion_ss, "Your Tolvar Vimora Client is incompatible with the\nTolvar Connection Server that you are connecting to.\nPlease contact your Tolvar Vimora administrator.\nTolvar Vimora Client: %s.\nTolvar Connection Server: %s.") \
    X(MESGInfoAccountDisabled, "") \
    X(MESGInfoMaxAccountsReached, "") \
    X(MESGInfoChangeLanguage, "Tolvar Vimora Client must be restarted for this change to take effect.\nRestart now?") \
    X(MESGInfoStatusMonitorStarted, "Startup Monitor Started") \
    X(MESGInfoStatusNegotiateClusterMgr, "Negotiating with Cluster Manager") \
    X(MESGInfoStatusNegotiateProxyMgr, "Negotiating with the Server") \
    X(MESGInfoStatusStartProxy, "Starting Proxy ...") \
    X(MESGInfoStatusSendCredentials, "Sending user credentials") \
    X(MESGInfoStatusConnectProxyMgr_s, "Connecting to the Server at %s:%d...") \
    X(MESGInfoStatusConnectClusterMgr_s, "Connecting to Cluster Manager at %s:%d...") \
    X(MESGInfoStatusNegotiateProxy, "Negotiating with Proxy ...") \
    X(MESGInfoStatusPrepareDesktop, "Preparing Desktop ...") \
    X(MESGInfoStatusProcessRequests, "Processing Proxy requests ...") \
    X(MESGInfoStatusConnectProxy_s, "Connecting to Proxy at %s:%d...") \
    X(MESGInfoTracePrompt, "Enter a comment to be inserted into the trace file:") \
    X(MESGInfoProxyRCMDReply, "Xrunspec - Remote Command Host Reply:\n") \
    X(MESGInfoProxyUnauthorizedXConnection, "An authorized X client is attempting to connect.  An unknown X client could be a security hazard. You should only allow a connection if you initiated it, or if it is from a trusted source.") \
    X(MESGInfoProxyRemoteUserSuspend, "Session has been suspended by User.") \
    X(MESGInfoProxyRemoteUserTerminate, "Session has been terminated by User.") \
    X(MESGInfoProxyAdminSuspend, "Session has been suspended by Administrator.") \
    X(MESGInfoProxyAdminTerminate, "Session has been terminated by Administrator.") \
    X(MESGInfoProxySystemTerminate, "Session has been terminated by the server.") \
    X(MESGInfoResaveOldTvmFile, "This document was created using an older version of Tolvar Vimora Client.\nPlease re-save it now.") \
    X(MESGInfoAttemptingReconnect, "Tolvar Vimora Client is attempting to recover from a connection interruption.\nYou can cancel the attempt and resume the session at a later time.") \
    X(MESGInfoUsage, "Usage: tvmxc [-options ...]\n\nwhere options include:\n[--display displayspec] X display to connect to\n[--editconndoc | -e] Edit connection document (do not launch session, even if we have enough parameters)\n[--deleteconndoc | -d] Delete connection document after reading\n[--join | -j] Join an available shared session\n[<--host | -h > host[:port]] IP address or hostname and port of Server\n[<--user | -u > username] Username\n[<--epassword | -pp> encrypted_password] Encrypted password\n[<--password | -p> password] Plaintext password\n[<--xdeskset |-c > xdeskset] Xdeskset file to use\n[<--xrunspec | -x > xrunspec] Xrunspec file to use\n[--configopts] Open Xdeskset to edit/view selected Xdeskset file\n[--xrunspecopts] Open Xrunspec to edit/view selected Xrunspec file\n[--help] Show this help \n[--version | -v] Show program version \n[--dump dumpfile] Create a trace in dumpfile\n[--log logfile] Create a log in logfile\n[[--] tvm|vrcd file] .tvm|.vrcd File to read parameters from\n") \
    X(MESGWarnMustSpecifyHost, "You must specify a Host.") \
    X(MESGWarnMustSpecifyUserID, "You must specify a User ID.") \
    X(MESGWarnInvalidPort, "You entered an invalid port.\nIf specified, this value must be an integer between 1 and 65535.") \
    X(MESGWarnNoPermission, "You do not have permissions required to perform this operation.") \
    X(MESGWarnOSCannotDeleteFile, "The operating system would not allow the file to be deleted.") \
    X(MESGWarnFilenameEmpty, "A file name must contain at least one character.") \
    X(MESGWarnFilenameAllDots, "A file name must not consist only of dots.") \
    X(MESGWarnFilenameTooBig, "A filename you entered is too long.") \
    X(MESGWarnFilenameInvalid, "You have entered an invalid file name.") \
    X(MESGWarnXrunspecInvalidMethod, "The Xrunspec file specifies an invalid Startup Method") \
    X(MESGWarnHostnameEmpty, "") \
    X(MESGWarnHostnameAllDots, "") \
    X(MESGWarnHostnameInvalid, "") \
    X(MESGWarnNoDupesAllowedAdd, "") \
    X(MESGWarnNoDupesAllowedRename, "") \
    X(MESGWarnFileCannotOpen, "Could not open file: ") \
    X(MESGWarnFileCannotSave, "Could not save file: ") \
    X(MESGWarnFileNoSuchFile, "The file does not exist on the server.") \
    X(MESGWarnFileExists, "The file with this name already exists on the server.") \
    X(MESGWarnFileNoSuchXdsk, "The specified Xdeskset file does not exist on the server.") \
    X(MESGWarnFileNoSuchXrunspec, "The specified Xrunspec file does not exist on the server.") \
    X(MESGWarnFileExists_s, "The file \"%s\" already exists.\nDo you wish to overwrite it?") \
    X(MESGWarnFileDeleteConfirm, "Are you sure that you want to delete this file?") \
    X(MESGWarnFilesDeleteConfirm, "Are you sure that you want to delete the file(s)?") \
    X(MESGWarnFileSaveChanges, "Would you like to save the changes?") \
    X(MESGWarnFileApplyChanges_s, "Apply changes to %s?") \
    X(MESGWarnFontSvrDelConfirm, "") \
    X(MESGWarnFileIsNotText, "The file is not textual.") \
    X(MESGWarnSesFailedToStart, "Failed to start session.") \
    X(MESGWarnSesFailedToSyncProxyFiles, "") \
    X(MESGWarnSesNoNodeAvailable, "") \
    X(MESGWarnNodeDisabled, "") \
    X(MESGWarnSesNoSuch, "Selected session does not exist on this server.") \
    X(MESGWarnSesNoSuspSessions, "There are no suspended sessions at this time.") \
    X(MESGWarnSesNotRunning, "Selected session is not running.") \
    X(MESGWarnSesTermSuspSessions, "Are you sure you want to terminate the selected session(s)?") \
    X(MESGWarnSesTermNoSuch, "The session you are trying to terminate no longer exists.") \
    X(MESGWarnSesNoShareSessions, "There are no shared sessions at this time.") \
    X(MESGWarnSesResumeNoPerm, "") \
    X(MESGWarnSesResumeNoSuch, "") \
    X(MESGWarnSesReconnectNoSuch, "") \
    X(MESGWarnSesSuspendNoPerm, "You do not have permission to suspend this session.") \
    X(MESGWarnSesSuspendNotRunning, "The session you are trying to suspend is not running.") \
    X(MESGWarnSesSuspendNoSuch, "The session you are trying to suspend no longer exists.") \
    X(MESGWarnSesResumeNotSuspended, "") \
    X(MESGWarnSesResumeAlreadyResumed, "") \
    X(MESGWarnSesSessionConfirm_s, "%s\n\nDo you want to continue anyway?") \
    X(MESGWarnSesJoinConfirm_s, "The user \"%s\" has requested permission to join this session.\nDo you wish to allow this user to join this session?") \
    X(MESGWarnSesJoinNoSuch, "") \
    X(MESGWarnSesJoinDenied, "") \
    X(MESGWarnSesJoinFailed, "") \
    X(MESGWarnSesJoinNotShared, "") \
    X(MESGWarnSesTooManySessions, "The maximum number of sessions has been reached.") \
    X(MESGWarnSesSuspendConfirm, "Are you sure that you want to suspend this session and exit?") \
    X(MESGWarnSessionEndConfirm, "This will end your X Window session on") \
    X(MESGWarnSharingEndConfirm, "This will disconnect you from the shared session on") \
    X(MESGWarnGetLogError, "Unable to retrieve log file.") \
    X(MESGWarnUserInvalidLogin, "") \
    X(MESGWarnUserInvalidLoginRec, "") \
    X(MESGWarnUserInvalidTicket, "") \
    X(MESGWarnUserNoSuchUser, "This user no longer exists on the server.") \
    X(MESGWarnNumOutOfRange, "The value must be an integer between %d and %d.") \
    X(MESGWarnNumTooSmall, "The value must be an integer greater than %d.") \
    X(MESGWarnMaxPrompts, "The maximum number of nine prompts and replies has been reached. To create new values, delete one or more existing items from the list.") \
    X(MESGWarnEmptyPrompt, "You must complete both fields before the data will be accepted.") \
    X(MESGWarnDeletePrompt, "Are you sure you want to delete this item?") \
    X(MESGWarnDeleteUser, "Are you sure you want to remove this user?") \
    X(MESGWarnDismissUser, "") \
    X(MESGWarnXdesksetChanged, "Option changes will not take effect until a server reset or restart.\nA server reset will terminate all X clients.\nPerform server reset anyway?") \
    X(MESGWarnServerReset, "A server reset will terminate all X clients. Reset anyway?") \
    X(MESGWarnTraceOn, "Tracing is initially on.  Tracing severely degrades server performance.\nRemember to disable the Trace Initially On option (Xdeskset, Troubleshooting section) as soon as you finish tracing the session.") \
    X(MESGWarnClearCache, "Do you want to clear Client cache?\nClearing cache can affect currently running sessions.") \
    X(MESGWarnInvalidSuspendDesc, "A description cannot contain any of the following characters: ,|") \
    X(MESGErrCannotResolveHost_sd, "") \
    X(MESGErrCannotConnectToHost_sd, "") \
    X(MESGErrUnknownError_d, "An unrecognized error has occurred: %d.") \
    X(MESGErrUnknownError, "Unknown Error.") \
    X(MESGErrPrintCommandFailed_d, "Print command failed with exit status %d") \
    X(MESGspoolReceived_uu, "%u of %u bytes") \
    X(MESGErrReconnectionFailed_s, "") \
    X(MESGErrReconnectionTimeout_d, "") \
    X(MESGErrReconnectionTimeout24H, "") \
    X(MSGErrXAuth, "Failed to obtain XAuthority.") \
    X(MSGErrRejectedByProxy, "Rejected by proxy.") \
    X(MSGErrLostProxy, "Connection to the server has been lost.") \
    X(MSGErrFontUnavailable, "Font not available.") \
    X(MSGErrBadVisual, "Unsupported visual.") \
    X(MSGErrBadDepth, "Unsupported depth.") \
    X(MSGErrFileReading, "Error reading file.") \
    X(MSGErrFileWriting, "Error writing File.") \
    X(MSGErrProxyRCMDFail, "Failed to start remote command.\n") \
    X(MSGErrProxyXSelNoData, "X selection does not currently exist.") \
    X(MSGErrProxyXSelBadFormat, "X Selection data format is not supported.") \
    X(MSGErrProxyXSelInternalErr, "X selection copy/paste internal error.\n See log file for details.") \
    X(MSGErrProxyWriteLogFile, "Error writing to log file.") \
    X(MSGErrProxyXDMCPHost, "XDMCP host is invalid.") \
    X(MSGErrProxyRExecHost, "Failed to start remote command.\nXrunspec - Host missing or invalid.") \
    X(MSGErrProxyRExecUserID, "Failed to start remote command.\nXrunspec - User ID missing or too long.") \
    X(MSGErrProxyRExecPasswd, "Failed to start remote command.\nXrunspec - Password missing or too long.") \
    X(MSGErrProxyRExecCommand, "Failed to start remote command.\nXrunspec - Command missing or too long.") \
    X(MSGErrProxyXDMCPTimeout, "XDMCP has timed out.") \
    X(MSGErrProxyRExecUnknownMethod, "This Xrunspec file uses an unsupported startup method.") \
    X(MSGErrProxyAdmin_ss, "Message from Administrator received on %s at %s.\n") \
    X(MSGErrInvalidCommandLine, "Invalid command line option specified.") \
    X(MSGErrEmptyParam, "You must enter all required information.") \
    X(MSGErrCommandLineTooLong_d, "Command must not be longer than %d characters") \
    X(MESGdefaultXdeskset, "Default Xdeskset") \
    X(MESGnone, "None") \
    X(MESGsecure, "[Secure]") \
    X(MESGsharedSession, "Shared Session") \
    X(MESGjoinedSession, "Joined Session") \
    X(MESGshareParticipate, "Participate") \
    X(MESGshareViewOnly, "View Only") \
    X(MESGxdmcpChooser, "XDMCP Display Manager Chooser") \
    X(MESGsuspendDesc, "You may provide an optional description for the suspended session") \
    X(MESGDescription, "_Description:") \
    X(MESGdoNotShow, "Do _not show this dialog again") \
    X(MESGhideReply, "_Do not log the reply") \
    X(MESGnotPartOfCert, "<Not Part Of Certificate>") \
    X(MESGcommandLineVersion, "tvmxc        Version %s, Revision %d (%s)\n") \
    X(MESGErrCipherKeyMissing_sss, "The password cipher key \"%s\" of section \"%s\" is not set in the file \"%s\".") \
    X(MESGWarnPasswordNotStored_s, "The password was not stored. %s") \
    X(MESGWarnPasswordNotRead_ss, "The stored password in %s was not read. %s") \
    X(MESGWarnFileNotDeleted_ss, "The file \"%s\" was left on the server. %s") \
    X(MESGWarnLoginTooManyNotices, "The server sent message after message instead of finishing the login. The login was stopped.") \
    X(MESGWarnFilesNotWritten_s, "These files could not be written to the local folder:\n%s") \

// Takes both parts of a list entry but uses only the name: X(MESGnone, "None") becomes a
// declaration of MESGnone, and the text is left to the definition in messages.cpp. The blank line
// above must stay. The last entry of the list ends in a backslash like the others, which joins the
// next line to the macro; without the blank line, this define would be swallowed by the list. A
// new message needs just one more entry there, with a name not used before and a string literal,
// and it then gets its declaration, definition and table row together.
#define TVMXC_DECLARE_MESSAGE(name, text) extern const char *name;
// No semicolon follows because each expansion brings its own. The list macro stays defined after
// this, since messages.cpp expands it twice more. Editing an English text also changes its message
// id, so a catalogue with the old id no longer matches and the new English text is shown until the
// catalogue follows. The endings of the names are no dependable guide to the arguments:
// MESGInfoStatusConnectProxy_s holds "%s:%d" and so reads a string and an int, and
// MESGWarnNumOutOfRange reads two ints without any ending. Look at the text itself before passing
// arguments.
TVMXC_MESSAGES(TVMXC_DECLARE_MESSAGE)
#undef TVMXC_DECLARE_MESSAGE

struct MessageEntry {
    // The identifier of the pointer as a text, made by the preprocessor's # operator: the row for
    // MESGnone holds "MESGnone" here, not "None". It lets code find a message by name at run time.
    // Renaming an entry in the list changes this text too, so a search for the old name in a
    // string would no longer succeed, and nothing at build time would tell. It is a string literal
    // that lives as long as the program and must not be freed. Names are unique, since two entries
    // with one name would define the same variable twice.
    const char *name;
    // The address of the message pointer, not the text, so it takes one more step to read: for the
    // MESGnone row, *text is "None", and MSGtr(*text) is its translation. Because of this step the
    // row follows the pointer: if the variable is set to another text, the table gives the new one
    // without being touched. The address is also a constant known before the program runs, so the
    // table can be filled without depending on the order in which variables are initialized. The
    // second const keeps users of the table from changing the message pointer through it.
    const char *const *text;
};
// The rows stand in the order of the list, one for each entry, and no empty row marks the end, so
// a loop has to stop by messageCount. The size is left out here, which means that sizeof cannot be
// applied to the table in a file that sees only this declaration. The extern is needed for more
// than the declaration: in C++ a const object at file level is private to its source file by
// default, so messages.cpp must include this header before its definition for other files to link
// to the table.
extern const MessageEntry messageTable[];
// The number of rows in messageTable; valid indexes run from 0 to messageCount - 1. It is worked
// out from the size of the array, so that it grows with the list and needs no care when a message
// is added: two rows of 16 bytes would give 32 / 16 = 2. The cast to int suits loops with a signed
// index. Being a variable defined in messages.cpp, it has no value that other files can use at
// compile time, for instance as the size of an array of their own.
extern const int messageCount;
