# Installs this directory's files into a scratch prefix and checks that each
# one lands below it (a destination fixed at configure time would escape a
# staged install), that the boot unit runs "sync" only where the kernel's
# status file exists, and that the status unit writes the metrics file in the
# textfile directory, from a timer that the package's enabling starts.
#   cmake -DINSTALL_SCRIPT=... -DSTAGE=... -P check_install.cmake
file(REMOVE_RECURSE "${STAGE}")
set(CMAKE_INSTALL_PREFIX "${STAGE}")
set(CMAKE_INSTALL_MANIFEST_FILES "")
# Stop at an absolute destination before it writes outside the stage.
set(CMAKE_ERROR_ON_ABSOLUTE_INSTALL_DESTINATION ON)
include("${INSTALL_SCRIPT}")

set(expected
  "${STAGE}/lib/systemd/system/container-policy-sync.service"
  "${STAGE}/lib/systemd/system/container-policy-status.service"
  "${STAGE}/lib/systemd/system/container-policy-status.timer"
  "${STAGE}/share/man/man8/container-policy-tool.8.gz"
  "${STAGE}/share/bash-completion/completions/container-policy-tool")
foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${f}" "${STAGE}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "installed outside the install prefix: ${f}")
  endif()
endforeach()
foreach(f IN LISTS expected)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

file(READ "${STAGE}/lib/systemd/system/container-policy-sync.service" unit)
foreach(line
    "ConditionPathExists=/sys/kernel/security/vrex/policy_docker/dockerstatus"
    "Type=oneshot")
  string(FIND "${unit}" "${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks \"${line}\"")
  endif()
endforeach()
if(NOT unit MATCHES "\nExecStart=/[^\n]*/container-policy-tool --wait [0-9]+ sync\n")
  message(FATAL_ERROR "the unit does not run container-policy-tool sync")
endif()

# require_lines(FILE LINE...): FILE holds each LINE as a whole line.
function(require_lines file)
  file(READ "${STAGE}/lib/systemd/system/${file}" text)
  foreach(line IN LISTS ARGN)
    string(FIND "\n${text}" "\n${line}\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "${file} lacks \"${line}\"")
    endif()
  endforeach()
endfunction()
require_lines(container-policy-status.service
  "Type=oneshot" "SuccessExitStatus=1" "ReadWritePaths=/var/lib/prometheus/node-exporter")
file(READ "${STAGE}/lib/systemd/system/container-policy-status.service" unit)
if(NOT unit MATCHES "\nExecStart=/[^\n]*/container-policy-tool status --metrics /var/lib/prometheus/node-exporter/vrex-container\\.prom\n")
  message(FATAL_ERROR "the status unit does not write the metrics file into the textfile directory")
endif()
require_lines(container-policy-status.timer "OnUnitActiveSec=60s" "WantedBy=timers.target")
file(REMOVE_RECURSE "${STAGE}")
