# Build-time settings of the firmware: the wireless network it joins and the DNS name of
# the web application's server. The defaults are placeholders, never real secrets; give
# the real values when configuring, for example
#   cmake --preset target -DROVER_WIFI_SSID=mynet -DROVER_WPA_PASSPHRASE=... -DROVER_SERVER_DNS_NAME=rover.example.org
# The values reach the firmware through one generated header, firmware_settings.h, that
# only application/main.cpp includes. The passphrase is written there alone (mode 0600)
# and then cleared from the cache, so it is in no build log, command line, compile
# database or cache file. To change it, configure again with -DROVER_WPA_PASSPHRASE=...
# The placeholder shares no three characters in a row with the network name or the
# module's join lines: the console masks every such piece of the passphrase, which would
# hide them.

set(ROVER_WIFI_SSID "ROVERNET" CACHE STRING "Wireless network name (SSID) the rover joins")
set(ROVER_SERVER_DNS_NAME "rover-web.example.org" CACHE STRING "DNS name of the web application's server")
set(ROVER_WPA_PASSPHRASE "Qx7Kz9Wm2Vp4Jt6" CACHE STRING
    "WPA passphrase (placeholder default; cleared from the cache once written to the generated header)")

set(ROVER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_rover_settings_header ${ROVER_GENERATED_DIR}/firmware_settings.h)
set(_rover_passphrase_file ${ROVER_GENERATED_DIR}/firmware_passphrase.h)

function(_rover_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

if(NOT ROVER_WPA_PASSPHRASE STREQUAL "")
  _rover_c_string(_rover_phrase "${ROVER_WPA_PASSPHRASE}")
  file(CONFIGURE OUTPUT ${_rover_passphrase_file}
       CONTENT "// Generated at configure time; holds the secret. Do not copy, commit or show.\n#define ROVER_SETTING_WPA_PASSPHRASE @_rover_phrase@\n"
       @ONLY)
  file(CHMOD ${_rover_passphrase_file} PERMISSIONS OWNER_READ OWNER_WRITE)
  unset(_rover_phrase)
  set(ROVER_WPA_PASSPHRASE "" CACHE STRING "WPA passphrase (written to the generated header; empty keeps it)" FORCE)
elseif(NOT EXISTS ${_rover_passphrase_file})
  message(FATAL_ERROR "No WPA passphrase: configure with -DROVER_WPA_PASSPHRASE=<passphrase>")
endif()

_rover_c_string(_rover_ssid "${ROVER_WIFI_SSID}")
_rover_c_string(_rover_dns "${ROVER_SERVER_DNS_NAME}")
file(CONFIGURE OUTPUT ${_rover_settings_header}
     CONTENT "// Generated at configure time from the ROVER_* cache settings; do not edit.
#ifndef FIRMWARE_SETTINGS_H
#define FIRMWARE_SETTINGS_H
#include \"firmware_passphrase.h\"
#define ROVER_SETTING_WIFI_SSID @_rover_ssid@
#define ROVER_SETTING_SERVER_DNS_NAME @_rover_dns@
#endif
"
     @ONLY)
unset(_rover_ssid)
unset(_rover_dns)

# The telemetry service client (ostrand) and the telemetry probe firmware. The node id and
# address are inserted as text into the client's report path; the service's DNS name and
# port are what the probe sets up the module's HTTP client for. For example
#   cmake --preset host -DOSTRAND_NID=12 -DOSTRAND_IP=10.0.0.7 -DTELEMETRY_DNS_NAME=telemetry.example.org
set(OSTRAND_NID "1" CACHE STRING "Node id the telemetry client reports (a decimal number)")
set(OSTRAND_IP "192.168.1.20" CACHE STRING "IPv4 address the telemetry client reports (dotted decimal)")
set(TELEMETRY_DNS_NAME "telemetry.example.org" CACHE STRING "DNS name of the telemetry service the probe firmware talks to")
set(TELEMETRY_PORT "80" CACHE STRING "TCP port of the telemetry service the probe firmware talks to")

if(NOT OSTRAND_NID MATCHES "^[0-9]+$" OR OSTRAND_NID MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
  message(FATAL_ERROR "OSTRAND_NID must be a decimal number of at most 10 digits, not '${OSTRAND_NID}'")
endif()
set(_rover_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
if(NOT OSTRAND_IP MATCHES "^${_rover_octet}\\.${_rover_octet}\\.${_rover_octet}\\.${_rover_octet}$")
  message(FATAL_ERROR "OSTRAND_IP must be an IPv4 address in dotted decimal (a.b.c.d), not '${OSTRAND_IP}'")
endif()
unset(_rover_octet)
if(NOT TELEMETRY_DNS_NAME MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "TELEMETRY_DNS_NAME must be a host name (letters, digits, '.', '-'), not '${TELEMETRY_DNS_NAME}'")
endif()
if(NOT TELEMETRY_PORT MATCHES "^[0-9]+$" OR TELEMETRY_PORT LESS 1 OR TELEMETRY_PORT GREATER 65535)
  message(FATAL_ERROR "TELEMETRY_PORT must be a TCP port from 1 to 65535, not '${TELEMETRY_PORT}'")
endif()
