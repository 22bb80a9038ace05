// The C side of the test of a C caller of the kernel (c_caller.c) and what it reports.
#ifndef C_CALLER_H
#define C_CALLER_H

#ifdef __cplusplus
extern "C" {
#endif

// Creates the two tasks of c_caller.c and starts the scheduler.
void c_caller_start(void);
// Reports `text` with the virtual time (defined by the test).
void c_caller_report(const char *text);

#ifdef __cplusplus
}
#endif

#endif
