# Build-time settings of the telemetry service client and of the telemetry probe
# firmware. Override on the command line, e.g. -DOSTRAND_NID=12 -DOSTRAND_IP=10.0.0.7.
include_guard(GLOBAL)

set(OSTRAND_NID "1" CACHE STRING "Node id the telemetry client reports (a decimal number)")
set(OSTRAND_IP "192.168.1.20" CACHE STRING "IPv4 address the telemetry client reports (dotted decimal)")
set(TELEMETRY_DNSNAME "telemetria.rover.lan" CACHE STRING "DNS name of the telemetry service the probe firmware talks to")
set(TELEMETRY_PORT "80" CACHE STRING "TCP port of the telemetry service the probe firmware talks to")

if(NOT OSTRAND_NID MATCHES "^[0-9]+$" OR OSTRAND_NID MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
  message(FATAL_ERROR "OSTRAND_NID must be a decimal number of at most 10 digits, not '${OSTRAND_NID}'")
endif()
set(_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
if(NOT OSTRAND_IP MATCHES "^${_octet}\\.${_octet}\\.${_octet}\\.${_octet}$")
  message(FATAL_ERROR "OSTRAND_IP must be an IPv4 address in dotted decimal (a.b.c.d), not '${OSTRAND_IP}'")
endif()
unset(_octet)
if(NOT TELEMETRY_DNSNAME MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "TELEMETRY_DNSNAME must be a host name (letters, digits, '.', '-'), not '${TELEMETRY_DNSNAME}'")
endif()
if(NOT TELEMETRY_PORT MATCHES "^[0-9]+$" OR TELEMETRY_PORT LESS 1 OR TELEMETRY_PORT GREATER 65535)
  message(FATAL_ERROR "TELEMETRY_PORT must be a TCP port from 1 to 65535, not '${TELEMETRY_PORT}'")
endif()
