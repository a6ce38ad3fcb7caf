#!/bin/sh
# The library's dynamic symbol table holds exactly the public interface: no constructor, no
# internal helper, no instantiation of a standard template.
set -eu
library=$1
expected=$2
actual=$(nm -DC --defined-only "$library" |
    sed -e 's/^[0-9a-f]* [A-Za-z] //' -e 's/\[abi:cxx11\]//' -e 's/(.*//' | LC_ALL=C sort)
if [ "$actual" != "$(LC_ALL=C sort "$expected")" ]; then
    printf '%s\n' "$actual" | diff -u "$expected" - || true
    exit 1
fi
