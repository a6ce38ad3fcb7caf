/*
 * Functions of the host system that the library calls. They are not defined in the library: the
 * host process supplies them at run time (libvornhost, or its own definitions).
 */
#ifndef VORNSYSLOGCLIENT_PLATFORM_HOST_H
#define VORNSYSLOGCLIENT_PLATFORM_HOST_H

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

/* Copies the value of key into value (NUL-terminated, at most size - 1 bytes of text).
 * Answers the value's length plus one when found, 0 when missing or too long, negative on
 * a read error. */
VORNHOST_API int QARNFileGetKeyValue(const char *path, const char *key, char *value, int size,
                                     int flags);

/* A new, empty table, or NULL. */
VORNHOST_API QARNSzHash *QARNSzHashAlloc(int size);

/* Stores a copy of value under key; may replace *table. Negative on failure. */
VORNHOST_API int QARNSzHashSetValue(QARNSzHash **table, const char *key, const char *value);

/* Writes every key of table into the file at path in line_format, replacing the file atomically.
 * Takes ownership of table and releases it on every path. Negative on failure. With path NULL
 * it only releases the table, touches no file and answers negative: the library gives back a
 * table that refused a value this way. */
VORNHOST_API int QARNFileSetKeys(const char *path, QARNSzHash *table, int flags,
                                 const char *line_format);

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

#endif /* VORNSYSLOGCLIENT_PLATFORM_HOST_H */
