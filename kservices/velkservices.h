#pragma once
// velkservices: the kernel-services adapter, libvelkservices.so.
//
// Loaded by name ("velkservices.dll" maps to libvelkservices.so) and bound by
// name with dlsym; every export has C linkage. The service uses the first five
// exports and may use startingProcessUid; the client program uses the last four.
//
// How it works on Linux
// ---------------------
// * Program starts are held in the kernel by fanotify FAN_OPEN_EXEC_PERM marks
//   (a group of class FAN_CLASS_CONTENT with an unlimited queue). By default
//   every mounted filesystem that can hold programs is marked
//   (FAN_MARK_FILESYSTEM, falling back to FAN_MARK_MOUNT): pseudo filesystems
//   (proc, sysfs, cgroup, ...), mounts with "noexec" and FUSE mounts served
//   for an account other than root are left out. Mounts that appear after
//   the start are marked as they appear (the adapter watches its mount table).
//   $VEL_KSERVICES_WATCH (folders separated by ':') replaces the default: only
//   programs directly inside those folders are held. Tests and benchmarks use
//   it so as not to gate the whole machine.
// * Process starts and exits come from the netlink process connector
//   (NETLINK_CONNECTOR, CN_IDX_PROC), filtered in the kernel to exec events
//   and whole-process exits. A report after a quiet spell is delivered at
//   once; reports that follow it closely come in batches up to 5 ms late, in
//   the kernel's order.
//
// Events reported to the image-event callback
// -------------------------------------------
// Only one type is reported: velEventProcessStart (4), once per program start.
//   path        the program's full path as the kernel opened it (symbolic links
//               resolved), UTF-8 bytes turned into UTF-16 (malformed bytes become
//               U+FFFD); a deleted file carries the suffix " (deleted)". Paths
//               are already in drive form: there are no device names on Linux.
//   processId   the process that is executing the program. It is still inside
//               execve: /proc/<pid>/exe and its name show its *previous* image
//               (for example the shell that started it) until the start is
//               allowed and completes. Name matching must use the path.
//   unused      always 0.
//   pending     points at an int that starts at 0.
// Not reported: image loads (libraries are mapped, not opened for execution,
// and fanotify does not see them), and the dynamic loader that the kernel opens
// for execution inside the start of an ELF program (named by its PT_INTERP
// entry). It passes without a callback when it is a real loader (an ELF shared
// object without an interpreter of its own that is not a position-independent
// executable), is opened by the same process within a few seconds of the
// program's allowed start, and the process's execve was not given the loader
// itself (read back from /proc/PID/syscall and /proc/PID/mem). Anything else is
// reported as a program of its own, in particular:
// * the interpreter named by a script's "#!" line: after the script's start is
//   allowed, the interpreter's start is reported with its own path and the
//   same process id, and refusing it refuses the script's start. A script
//   whose "#!" line names a controlled program is thus decided like that
//   program;
// * a PT_INTERP entry naming something other than a loader.
// The dynamic loader started as a program (for example
// "/lib64/ld-linux-x86-64.so.2 /usr/games/x", or a copy of the loader) runs
// the program it is given with no exec of it. When the starting process's real
// or effective user id is not 0 such a start is REFUSED at once and not
// reported; root's is reported like any start.
// Starts made by the adapter's own process are allowed at once and not
// reported, so the adapter can never hold itself.
//
// Answers of the image-event callback
//   1                         allow the start
//   0 with *pending == 0      refuse it (execve fails with EPERM)
//   0 with *pending == 1      hold it until sendDriverMessage delivers the code
// Held decisions are matched first in, first out: the code of a
// sendDriverMessage call answers the oldest start that is waiting for one (the
// interface carries no event id). A code that arrives while the callback that
// set the pending flag has not yet returned is kept for it. Every pending flag
// must be followed by exactly one code, in the order the flags were set.
//
// Fail-open and fail-closed choices
// ---------------------------------
// * Pending decision that does not come within the decision limit
//   ($VEL_KSERVICES_DECISION_LIMIT_MS, default 300000 = 5 minutes, long enough
//   for a parent to answer a challenge page): REFUSED (fail-closed). The rules
//   said this start needs a decision and none came. The next code to arrive
//   within one more decision limit is taken as its late code and dropped, even
//   when later starts are pending meanwhile, instead of answering one of them.
// * Callback that does not return within the callback limit
//   ($VEL_KSERVICES_CALLBACK_LIMIT_MS, default 10000), and every start that
//   arrives while all callback threads are stuck that long: ALLOWED
//   (fail-open). A stuck service must not freeze every program start on the
//   machine. The late result of such a callback is ignored.
// * 1024 starts held at once ($VEL_KSERVICES_MAX_HELD): a further start whose
//   process has real and effective user id 0 is ALLOWED at once, any other is
//   REFUSED at once (fail-closed) until there is room again. Any account can
//   fill the table on purpose with starts that wait for a parent's decision;
//   letting the next start pass would switch the gate off for it.
//   The kernel queue itself is unlimited, so it does not overflow; a queue
//   overflow notice, should one come, has nothing left to answer.
// * Unknown code passed to sendDriverMessage: REFUSED (fail-closed).
// * terminateDriver / endKernelServices: every held start, pending or not, is
//   ALLOWED (fail-open), then the marks are released. Once the services end
//   nothing is enforced any more, so refusing the last few would be arbitrary.
//   Starts not yet read are allowed by the kernel when the group is closed.
// * The adapter's process dies: the kernel allows everything it held.
//
// Threads
// -------
// Five workers take turns reading fanotify events; the one that reads a start
// also calls the image-event callback for it. At most four callbacks run at
// once, so one worker is always free to read and answer the adapter's own
// starts. One thread reads the process connector and calls the exit and start
// callbacks. Callbacks must not call startKernelServices, terminateDriver or
// endKernelServices.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELKSERVICES_EXPORT __attribute__((visibility("default")))

// Event type of a program start.
enum { velEventProcessStart = 4 };

// Decision codes for sendDriverMessage.
enum {
    velDecisionAllowed = 6121979,
    velDecisionDenied = 29121972,
    velDecisionAllowedClientStopped = 10091968,
};

typedef int32_t (*velImageEventCallback)(const char16_t* path, int32_t type, uint32_t processId, uint32_t unused,
                                         int32_t* pending);
typedef void (*velProcessExitCallback)(uint32_t processId);
// flag 1: the process has just started a new program (its exec completed), so
// it is the one most recently started. Forks are not reported.
typedef void (*velProcessStartCallback)(uint32_t processId, int32_t flag);

// Starts the gate and the process connector and keeps the three callbacks
// (any may be null). While services run and the gate is connected, a repeated
// call does nothing; when the gate could not connect, a repeated call tears the
// attempt down and tries again, so it can be called every 100 ms until
// driverConnected reports true.
VELKSERVICES_EXPORT void startKernelServices(velImageEventCallback onImageEvent, velProcessExitCallback onProcessExit,
                                             velProcessStartCallback onProcessStart);
// 1 while the fanotify marks are in place, else 0 (not root, no fanotify
// permission events in this kernel, not started, or terminated).
VELKSERVICES_EXPORT int32_t driverConnected(void);
// Delivers the decision for the oldest start held with the pending flag.
VELKSERVICES_EXPORT void sendDriverMessage(uint32_t code);
// Detaches from the kernel: answers every held start (allowed), releases the
// marks and stops calling the image-event callback. Exit and start reports go
// on until endKernelServices.
VELKSERVICES_EXPORT void terminateDriver(void);
// Ends everything: terminateDriver, then stops the process connector and waits
// for callbacks still running to return. No callback runs after it returns, so
// the library may be unloaded.
VELKSERVICES_EXPORT void endKernelServices(void);

// The real user id of a process, read when called. During the image-event
// callback for `processId` that is the account starting the program (a process
// keeps its credentials until its start is allowed and completes), so the
// service can let root and system accounts pass at once. Returns 1 with *uid
// set, or 0 when the process is gone or `uid` is null. Added beside the
// service's five exports; a caller that does not bind it loses nothing.
VELKSERVICES_EXPORT int32_t startingProcessUid(uint32_t processId, uint32_t* uid);

// Client side. The client needs no kernel access on Linux (rule files are
// guarded by file modes, not by the filter), so these keep only the state that
// makes the call order checkable.
// Opens the port: returns 0; any argument other than 0 returns -22 (EINVAL).
VELKSERVICES_EXPORT int32_t openDriverPort(int32_t flags);
// Tell the filter that the client's file access begins / ends: nothing to do
// on Linux.
VELKSERVICES_EXPORT void startFileAccess(void);
VELKSERVICES_EXPORT void endFileAccess(void);
VELKSERVICES_EXPORT void closeDriverPort(void);

// Function types for binding the exports by name.
typedef void (*startKernelServicesFn)(velImageEventCallback, velProcessExitCallback, velProcessStartCallback);
typedef int32_t (*driverConnectedFn)(void);
typedef void (*sendDriverMessageFn)(uint32_t);
typedef void (*terminateDriverFn)(void);
typedef void (*endKernelServicesFn)(void);
typedef int32_t (*startingProcessUidFn)(uint32_t, uint32_t*);
typedef int32_t (*openDriverPortFn)(int32_t);
typedef void (*startFileAccessFn)(void);
typedef void (*endFileAccessFn)(void);
typedef void (*closeDriverPortFn)(void);

#ifdef __cplusplus
}
#endif
