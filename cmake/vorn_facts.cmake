# What the library, the tool and the scripts share, written once. configure_file turns it into
# vorn_facts.h (target vorn_facts) and syslogclient-facts.sh, which is installed beside the scripts
# for shell callers (the demo and the shell tests source the build tree's copy); a value changed
# here changes on every side at the next build.

# Fixed paths and names.
set(VORN_SCRIPTS_DIR /usr/vorn/syslogclient/scripts)
set(VORN_RUN_SCRIPT_NAME runscript.sh)
set(VORN_TEST_SCRIPT_NAME testscript.sh)
set(VORN_TEST_CONTROL_SOCKET /tmp/syslog-ng-test.ctl)
set(VORN_TEST_SOURCE_SOCKET /var/run/test)
set(VORN_TEST_DESTINATION d_vorn_internet)
set(VORN_TEST_STATE_DIR /run/vorn-syslogclient-test)
# One connection test at a time: its caller holds an exclusive flock on this file from the test's
# start to its stop, and hands the locked descriptor to the test script, whose number is in the
# variable below; the kernel lets the lock go when the caller dies.
set(VORN_TEST_LOCK_FILE ${VORN_TEST_STATE_DIR}/lock)
set(VORN_TEST_LOCK_FD_VARIABLE VORN_TEST_LOCK_FD)
set(VORN_SETTINGS_FILE /etc/vorn/syslogclient.conf)
set(VORN_DEFAULTS_FILE /etc/default/vorn-syslogclient)
set(VORN_FORWARD_STATE_DIR /run/vorn-syslogclient)
# What the forwarder is doing, for every user to read: state, pid, destination, last error.
set(VORN_FORWARD_STATUS_FILE /run/vorn-syslogclient.status)

# The test script's exit statuses beyond success and failure, which the library reads: its stop
# could not confirm that the server took the messages; another caller's test holds the daemon.
set(VORN_TEST_NOT_DELIVERED_STATUS 3)
set(VORN_TEST_BUSY_STATUS 4)

# The settings file's keys, in the order the library reads them.
set(VORN_KEY_ENABLE server_enable)
set(VORN_KEY_ADDR server_addr)
set(VORN_KEY_PORT server_port)
set(VORN_KEY_TRANS server_trans)
set(VORN_KEY_SSL server_ssl)
set(VORN_KEY_CA_PATH server_ca_path)
set(VORN_KEY_FACFILTER server_facfilter)
set(VORN_KEY_SEVFILTER server_sevfilter)
# Extension keys, read beside the eight: absent means what the eight alone mean. A client
# certificate and its key for TLS (both or neither), the message format, and a second
# destination: the same keys under the second prefix, with its own on/off.
set(VORN_KEY_CERT_PATH server_cert_path)
set(VORN_KEY_KEY_PATH server_key_path)
set(VORN_KEY_FORMAT server_format)
set(VORN_KEY2_PREFIX server2_)
set(VORN_FORMATS rfc3164 rfc5424)
# The second destination's keys: the first's, their leading word swapped for the second prefix.
foreach(key ENABLE ADDR PORT TRANS SSL CA_PATH CERT_PATH KEY_PATH FORMAT)
  string(REGEX MATCH "_(.*)$" unused "${VORN_KEY_${key}}")
  set(VORN_KEY2_${key} ${VORN_KEY2_PREFIX}${CMAKE_MATCH_1})
endforeach()

# The library reads a value into a buffer of this size: it hands the reader one byte less, and
# the reader's answer holds the terminator, so the longest value is two bytes less.
set(VORN_VALUE_BUFFER_SIZE 4096)
math(EXPR VORN_VALUE_READ_SIZE "${VORN_VALUE_BUFFER_SIZE} - 1")
math(EXPR VORN_LONGEST_VALUE "${VORN_VALUE_BUFFER_SIZE} - 2")

# Validation rules. Filter names match in any case; blanks around a name and empty items are
# ignored; an alias stands for the name after its "=".
set(VORN_FACILITY_NAMES kern user mail daemon auth syslog lpr news uucp cron authpriv ftp ntp
    local0 local1 local2 local3 local4 local5 local6 local7)
set(VORN_FACILITY_ALIASES security=auth)
set(VORN_SEVERITY_NAMES emerg alert crit err warning notice info debug)
set(VORN_SEVERITY_ALIASES panic=emerg error=err warn=warning)
set(VORN_TRANSPORTS udp tcp)
set(VORN_PORT_MIN 1)
set(VORN_PORT_MAX 65535)
# Host names: labels of letters, digits and '-', not at either end of a label.
set(VORN_HOST_NAME_MAX 253)
set(VORN_HOST_LABEL_MAX 63)
# The longest IPv6 text without a zone: eight groups, the last two as a dotted quad.
set(VORN_IPV6_TEXT_MAX 45)
# A CA path is absolute and holds letters, digits and these, so it cannot leave a quoted string
# of the daemon's configuration; it is at most a value long.
set(VORN_PATH_PUNCTUATION "._+/-")
# No CA bundle comes near this; a bigger file is refused before any parser reads it.
set(VORN_CA_FILE_MAX_BYTES 1048576)

# The generated texts, from the lists above.
set(vorn_facts_in ${CMAKE_CURRENT_LIST_DIR})
set(vorn_facts_out ${PROJECT_BINARY_DIR}/generated)

function(vorn_facts_cxx_list out)
  set(text "")
  foreach(item IN LISTS ARGN)
    string(APPEND text "\"${item}\", ")
  endforeach()
  string(REGEX REPLACE ", $" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vorn_facts_cxx_aliases out)
  set(text "")
  foreach(item IN LISTS ARGN)
    string(REPLACE "=" "\", \"" pair "${item}")
    string(APPEND text "{\"${pair}\"}, ")
  endforeach()
  string(REGEX REPLACE ", $" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

vorn_facts_cxx_list(VORN_KEYS_CXX ${VORN_KEY_ENABLE} ${VORN_KEY_ADDR} ${VORN_KEY_PORT}
  ${VORN_KEY_TRANS} ${VORN_KEY_SSL} ${VORN_KEY_CA_PATH} ${VORN_KEY_FACFILTER} ${VORN_KEY_SEVFILTER})
vorn_facts_cxx_list(VORN_FACILITY_NAMES_CXX ${VORN_FACILITY_NAMES})
vorn_facts_cxx_list(VORN_SEVERITY_NAMES_CXX ${VORN_SEVERITY_NAMES})
vorn_facts_cxx_list(VORN_TRANSPORTS_CXX ${VORN_TRANSPORTS})
vorn_facts_cxx_list(VORN_FORMATS_CXX ${VORN_FORMATS})
vorn_facts_cxx_aliases(VORN_FACILITY_ALIASES_CXX ${VORN_FACILITY_ALIASES})
vorn_facts_cxx_aliases(VORN_SEVERITY_ALIASES_CXX ${VORN_SEVERITY_ALIASES})
foreach(list FACILITY_NAMES FACILITY_ALIASES SEVERITY_NAMES SEVERITY_ALIASES TRANSPORTS
    FORMATS)
  string(REPLACE ";" " " VORN_${list}_SH "${VORN_${list}}")
endforeach()

configure_file(${vorn_facts_in}/vorn_facts.h.in ${vorn_facts_out}/vorn_facts.h @ONLY)
# Beside the scripts' copies in the build directory, as it is beside them once installed.
configure_file(${vorn_facts_in}/syslogclient-facts.sh.in
  ${PROJECT_BINARY_DIR}/scripts/syslogclient-facts.sh @ONLY)

add_library(vorn_facts INTERFACE)
target_include_directories(vorn_facts INTERFACE $<BUILD_INTERFACE:${vorn_facts_out}>)

# The installed host API header, its keys, paths and limits filled in from above. Its directory
# holds nothing else, so what the build tree compiles against is what gets installed.
set(VORN_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/include/vornsc.h.in ${VORN_PUBLIC_INCLUDE_DIR}/vornsc.h
  @ONLY)
