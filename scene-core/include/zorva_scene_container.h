/* libzorva_scene_container: protection status of containers and of their
 * three controls (0 exec control, 1 network control, 2 file control), and the
 * container's file-control and network-control rules, all kept in the scene
 * policy document "/etc/zorva-scene/scene/zorva_container.json".
 *
 * Every function may be called only by the zorva daemon ("/sbin/zorva-daemon"
 * or "/usr/sbin/zorva-daemon"); any other caller gets -4. Strings stay owned
 * by the caller. A failure prints one diagnostic line on standard output.
 *
 * Locks. Every status and rule change holds the document's lock
 * "/run/vrex/zorva-scene-document.lock" for the whole change; status changes
 * then also take the kernel table's lock "/run/vrex/container-policy.lock"
 * (shared with container-policy-tool and the store library), always in that
 * order. Both are files of root's, mode 0600, in a directory only root can
 * write; a lock file left open to other users by an earlier version is
 * replaced by a fresh 0600 file with a "WARN:" line. No call waits longer than 60 s for a
 * lock (longer than the longest legitimate hold, a rule change on a 32 MiB
 * document): then it gives -18. Reads take no lock.
 *
 * Status operations. A change is saved to the document, pushed to the kernel
 * as one 69-byte record and mirrored into the container policy store: after
 * the document and the kernel record are written, the record is handed to
 * the store library (libvault_store.so, loaded at run time) and its result is
 * printed as "vault_store_add_policy ret: <n>", followed by ": " and the
 * store's reason when it refused the record (a store library that predates
 * vault_store_last_error gives the result alone). The store is what a boot
 * restores the kernel from, so a change it does not record is not kept: the
 * set operations refuse up front (-1) an id the store cannot hold (anything
 * but 64 hexadecimal characters), and a non-zero result from the store, or a
 * store library that cannot be loaded, fails the operation with -19 after the
 * document is put back as it was, the kernel gets back the container's
 * previous record and the store is put back as it was (its record for the id
 * added again, or the id removed when it held none). The previous record is
 * read before the change starts: the store's record for the id, else the
 * document's previous entry, else a record with every switch 0. When any of
 * these cannot be put back (nor the document after a failed kernel write)
 * the result is -20 and the line printed names what could not be. The line
 * that states the outcome carries the store's result and reason for each
 * refusal, as in "the store refused the record (vault_store_add_policy ret:
 * -1: <reason>)", kept on one line whatever the store's file holds.
 *
 * Rule operations. Each adds a path to or removes it from one list of the
 * document: file control mode 0 "container.filectl.filectl_list" (no access),
 * 1 "container.filectl.filectl_write_list" (no write), 2
 * "container.filectl.filectl_unlink_list" (no unlink); network control
 * "container.netctl.netctl_list" (no network for these programs). A path
 * must be absolute and normalised (no ".", ".." or empty component, no
 * trailing "/" but the root itself), valid UTF-8 without control characters,
 * and at most 4095 bytes. Lists keep the order of adding; adding a listed
 * path changes nothing and gives 0. Under the document lock, a change saves
 * the document, writes the policy text "/etc/zorva-scene/policy/
 * zorva_container.policy", hands it to the plugin manager's
 * zorva2_scene_plugin_merge_policy("zorva_container", <that path>) and
 * deploys it through the policy interpreter: the whole policy (one
 * compileInitPolicy, or deployPolicy when "/sys/kernel/security/vrex/status"
 * holds a non-zero integer) when there was no policy text of ours before or a
 * deployment is pending; otherwise compileSectionPolicy for each changed
 * section and one sendPolicy, and modifyDynamicVariable for each changed list
 * of a module whose enable_dyn_changed is set. A deployment that fails after
 * the document was saved stays pending (the mark
 * "/etc/zorva-scene/policy/zorva_container.policy.pending" survives a crash
 * too), and the next rule operation, even one that changes nothing, deploys
 * the whole current state.
 *
 * The plugin manager library libzorva_scene_pluginmgr.so.0 is loaded from the
 * library directory this library is installed in, unless "/etc/.productinfo"
 * holds a line "SCENE_PLUGINMGR_LIBDIR=<absolute directory>" (blanks around
 * key and value ignored, the value may be in double or single quotes, other
 * lines ignored). A selected directory is refused, and nothing loaded, when
 * it is not absolute, not owned by root, or writable by group or others, when
 * a directory above it is not owned by root or is writable by group or
 * others without the sticky bit, when the library file (links followed) is
 * not a regular file owned by root and closed to writes by group and others,
 * or when two such lines name different directories.
 *
 * Result codes: enum zorva_scene_result below; the functions return them as
 * int32_t.
 * An id that is not valid UTF-8 gives 1, except in
 * zorva_scene_container_get_module_status, where 1 is a status: there -1. */
#ifndef ZORVA_SCENE_CONTAINER_H
#define ZORVA_SCENE_CONTAINER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZORVA_SCENE_API __attribute__((visibility("default")))
#else
#define ZORVA_SCENE_API
#endif

/* The result codes of every function. The values are fixed: callers
 * compare against the numbers. */
typedef enum zorva_scene_result
#ifdef __cplusplus
    /* C++ gets the width C gives it in practice, so that any int32_t result
     * converts to the enumeration. */
    : int32_t
#endif
{
    /* success */
    ZORVA_SCENE_OK = 0,
    /* an operating-system, file or parse error: unreadable, malformed or
     * oversized (over 32 MiB) document, failed save, a change whose saved
     * document would exceed 32 MiB (refused before anything is written),
     * kernel status file, a lock file refused (a symbolic link, not a
     * regular file, not root's) */
    ZORVA_SCENE_ERR_SYSTEM = 1,
    /* invalid argument: null or empty id, id longer than 64 bytes, in the
     * set operations an id other than 64 hexadecimal characters, value out
     * of range, null or ill-formed path, file-control mode above 2 */
    ZORVA_SCENE_ERR_INVALID_ARGUMENT = -1,
    /* container not found; path to remove not in its list; the list
     * variable not in the document ("when updating str list data") */
    ZORVA_SCENE_ERR_NOT_FOUND = -3,
    /* caller not permitted */
    ZORVA_SCENE_ERR_PERMISSION_DENIED = -4,
    /* the policy text cannot be generated from the document (a module type
     * that is not a name of [A-Za-z0-9_-], two modules of one name) */
    ZORVA_SCENE_ERR_POLICY_GENERATE = -5,
    /* the policy file or the pending-deployment mark could not be written */
    ZORVA_SCENE_ERR_POLICY_WRITE = -6,
    /* container entry could not be added */
    ZORVA_SCENE_ERR_ADD_CONTAINER = -8,
    /* deployPolicy failed ("deploy policy ret:<n>") */
    ZORVA_SCENE_ERR_DEPLOY = -10,
    /* compileInitPolicy failed ("init policy compile policy failed ret:<n>") */
    ZORVA_SCENE_ERR_COMPILE_INIT = -13,
    /* add-on kind out of range (a null add-on counts as such) */
    ZORVA_SCENE_ERR_ADDON_KIND = -14,
    /* sendPolicy failed ("failed to send compiled section policy, ret=<n>") */
    ZORVA_SCENE_ERR_SEND_POLICY = -15,
    /* modifyDynamicVariable failed ("failed to modify dynamic variable
     * <name>, ret=<n>") */
    ZORVA_SCENE_ERR_DYNAMIC_VARIABLE = -16,
    /* compileSectionPolicy failed ("failed to compile section policy:
     * <section>, ret=<n>") */
    ZORVA_SCENE_ERR_COMPILE_SECTION = -17,
    /* a lock was held by another caller past its bound (60 s): the scene
     * document's lock (status and rule changes) or the kernel table's lock
     * (status changes); nothing was changed. The line names the lock and,
     * when it can be found, the holder's process id */
    ZORVA_SCENE_ERR_LOCK_TIMEOUT = -18,
    /* a status change the policy store did not record (it refused the
     * record, or its library could not be loaded); the change was undone:
     * the document, the kernel record and the store hold what they held
     * before */
    ZORVA_SCENE_ERR_NOT_RECORDED = -19,
    /* a status change failed (the kernel write, or the store as for -19)
     * and the previous state could not be fully restored: the line names
     * what could not be put back (the document, the kernel record, the
     * store's record), which may still hold the change. container-policy-tool
     * sync, or the next successful change, puts the kernel back in line with
     * the store */
    ZORVA_SCENE_ERR_NOT_RESTORED = -20,
    /* scene document without the container module, or whose entry holds
     * values that do not fit the kernel record; a list variable that is not
     * a string list; the plugin manager library refused, not loadable, its
     * merge function missing or failing */
    ZORVA_SCENE_ERR_INVALID_POLICY = -100
} zorva_scene_result;

typedef struct zorva_scene_addon_info {
    const char *name; /* the caller's scene or add-on name */
    int32_t kind;     /* add-on kind, 0..2 */
} zorva_scene_addon_info;

/* The container status: 0 off, 2 on, 4 soft mode; or a code: -4 and -14 from
 * the entry checks, 1 for an id that is not UTF-8, -1 on any other failure. */
ZORVA_SCENE_API int32_t zorva_scene_container_get_status(const char *container_id, const zorva_scene_addon_info *addon);

/* Sets the container status (0, 2 or 4). An id not yet in the document gets
 * a new entry whose three controls are 1 when the status is non-zero, else 0.
 * The id must be 64 hexadecimal characters (-1 otherwise, nothing written);
 * -19 when the policy store does not record the change, which is then
 * undone; -20 when a failed change could not be fully undone. */
ZORVA_SCENE_API int32_t zorva_scene_container_set_status(const char *container_id, int32_t status,
                                                         const zorva_scene_addon_info *addon);

/* The status (0..3) of control `module` (0..2) of a stored container, or -1
 * on any failure after the caller and add-on checks. */
ZORVA_SCENE_API int32_t zorva_scene_container_get_module_status(const char *container_id, uint32_t module,
                                                                const zorva_scene_addon_info *addon);

/* Sets the status (0..3) of control `module` (0..2) of a stored container;
 * an id not in the document gives -3 and adds nothing. The id must be 64
 * hexadecimal characters (-1 otherwise, nothing written); -19 when the
 * policy store does not record the change, which is then undone; -20 when a
 * failed change could not be fully undone. */
ZORVA_SCENE_API int32_t zorva_scene_container_set_module_status(const char *container_id, uint32_t module,
                                                                uint32_t status, const zorva_scene_addon_info *addon);

/* Adds `path` to the file-control list chosen by `mode` (0 access, 1 write,
 * 2 unlink); 0 also when it is listed already. */
ZORVA_SCENE_API int32_t zorva_scene_add_container_policy_by_path_filectl(const char *path, uint32_t mode,
                                                                         const zorva_scene_addon_info *addon);

/* Removes `path` (every copy of it) from the file-control list chosen by
 * `mode` (0 access, 1 write, 2 unlink); -3 when it is not listed. */
ZORVA_SCENE_API int32_t zorva_scene_remove_container_policy_by_path_filectl(const char *path, uint32_t mode,
                                                                            const zorva_scene_addon_info *addon);

/* Adds the program `path` to the network-control list; 0 also when it is
 * listed already. */
ZORVA_SCENE_API int32_t zorva_scene_add_container_policy_by_path_netctl(const char *path,
                                                                        const zorva_scene_addon_info *addon);

/* Removes the program `path` from the network-control list; -3 when it is
 * not listed. */
ZORVA_SCENE_API int32_t zorva_scene_remove_container_policy_by_path_netctl(const char *path,
                                                                           const zorva_scene_addon_info *addon);

#ifdef __cplusplus
}
#endif

#endif
