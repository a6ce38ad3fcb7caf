/* A host program written in C: the public header compiles as C and the functions link by their
 * C names. Usage: c_host DIRECTORY */
#include <stdio.h>
#include <string.h>

#include "vornhost.h"

int main(int argc, char **argv) {
    char path[4096];
    char value[64];
    QARNSzHash *table;
    if (argc != 2 || snprintf(path, sizeof path, "%s/c-host.conf", argv[1]) >= (int)sizeof path) {
        fprintf(stderr, "usage: c_host DIRECTORY\n");
        return 2;
    }
    table = QARNSzHashAlloc(4);
    if (table == NULL || QARNSzHashSetValue(&table, "server_port", "6514") < 0 ||
        QARNFileSetKeys(path, table, 0, "%s=\"%s\"\n") < 0) {
        fprintf(stderr, "c_host: the save failed\n");
        return 1;
    }
    if (QARNFileGetKeyValue(path, "server_port", value, (int)sizeof value, 0) != 5 ||
        strcmp(value, "6514") != 0) {
        fprintf(stderr, "c_host: the value did not read back\n");
        return 1;
    }
    remove(path);
    return 0;
}
