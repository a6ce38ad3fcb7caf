/*
 * vornhost.h - the host functions that libvornsyslogclient calls.
 *
 * The library does not define these five functions: it finds them in the host process at run
 * time. A host either links libvornhost, which defines them for plain Linux, or defines them
 * itself with C linkage and exactly these types; its own definitions then win.
 *
 * The settings file: SettingLoad() asks QARNFileGetKeyValue() for each key in turn; SettingSave()
 * makes a table with QARNSzHashAlloc(), fills it with QARNSzHashSetValue() and hands it to
 * QARNFileSetKeys() in one call.
 *
 * Ownership: the caller owns every text it passes and may reuse it as soon as a call returns;
 * the table copies what it keeps. QARNFileSetKeys() owns the table it is given from then on and
 * releases it, whatever it answers. There is no other release call.
 *
 * Errors: the functions answer a negative number on failure, except where said below. The file
 * functions of libvornhost answer -errno, the cause, so that strerror(-answer) names it: the
 * system call's error where one failed (-EACCES, -ENOSPC, -EROFS ...), -EINVAL for a value,
 * key, line format or path it refuses, -EISDIR or -EINVAL for a path that is not a regular file,
 * -EFBIG for a file above 1 MiB, -ENOMEM when memory ran out; they leave the same cause in
 * errno. A host's own definitions may answer any negative number. They throw nothing and write
 * nothing to the system log.
 *
 * Threads: the functions may be called from several threads and processes at once; each call
 * names its file anew. libvornhost serialises writers of one file with a lock beside it and
 * replaces the file by a rename, so a reader sees the old file or the new one.
 */
#ifndef VORNHOST_H
#define VORNHOST_H

/* libvornhost builds with hidden visibility; only these functions leave it. */
#if defined(VORNHOST_BUILDING)
#define VORNHOST_API __attribute__((visibility("default")))
#else
#define VORNHOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque string table. */
typedef struct QARNSzHash QARNSzHash;

/* Copies the value of key in the file at path into value, NUL-terminated, at most size - 1
 * bytes of text; flags is 0.
 *   > 0  the value's length plus one, so an empty value answers 1.
 *     0  no file, no such key, or a value that does not fit (never a cut value).
 *   < 0  the file could not be read: -errno in libvornhost (-EACCES for a file the caller may
 *        not read, -EISDIR or -EINVAL for what is not a regular file, -EFBIG for a file above
 *        1 MiB, -EINVAL for a NULL argument or a size below 1). */
VORNHOST_API int QARNFileGetKeyValue(const char *path, const char *key, char *value, int size,
                                     int flags);

/* A new, empty table, or NULL; size is a hint. */
VORNHOST_API QARNSzHash *QARNSzHashAlloc(int size);

/* Stores a copy of value under key, replacing an earlier value of that key; may replace *table
 * (the table is then at the new address). Negative when nothing was stored. */
VORNHOST_API int QARNSzHashSetValue(QARNSzHash **table, const char *key, const char *value);

/* Writes every key of table into the file at path, one line each in line_format
 * ("%s=\"%s\"\n": the key, then the value; libvornhost refuses any other, and takes NULL for
 * that one), replacing the file as a whole; flags is 0. Lines of other keys stay as they were.
 * Takes ownership of table and releases it on every path.
 *   >= 0  the file holds the keys.
 *   < 0   the write failed or a value was refused; the file is as it was. In libvornhost
 *         -errno of the call that failed (-EACCES, -ENOSPC, -EROFS ...), or -EINVAL for a
 *         refused value, key or line format, or a NULL path.
 * With path NULL it only releases the table, touches no file and answers negative: the library
 * gives back a table that refused a value this way. */
VORNHOST_API int QARNFileSetKeys(const char *path, QARNSzHash *table, int flags,
                                 const char *line_format);

/* One log record, as the connection test sends it to the test daemon. */
typedef struct SyslogSocketRecord {
    int facility;
    int severity;
    const char *timestamp;
    const char *host;
    const char *tag;
    const char *message;
} SyslogSocketRecord;

/* Writes one log record to the connected stream socket fd. Negative when it was not written. */
VORNHOST_API int VORNSyslogSocketWrite(int fd, SyslogSocketRecord *record);

#ifdef __cplusplus
}
#endif

#endif /* VORNHOST_H */
