// The HTML event log: "Tolvar_Vimora_Client.html" in the "Log" directory of the per-user
// version directory, a complete page after every row. Rows may come from both threads.
#pragma once

void LOGstartLog(void);
int LOGendLog(void);
void LOGlogInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LOGlogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LOGlogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
int LOGisStarted(void);
const char *LOGgetLogFile(void);
