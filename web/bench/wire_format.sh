# The robot's wire format for the benchmarks' scripts, from the build's protocol-json, so
# that none repeats it. Sourced after `build` is set; defines
#   wire FIELD           the field as it is
#   wire_quoted FIELD    the field as a quoted string (JSON's escapes, which nginx's
#                        quoted strings read the same)
#   command_page, status_report, rssi_report   the three paths
#   static_bodies DIR    the answers to a fetch with nothing pending and to the two
#                        reports, as files at the robot's paths under DIR (static nginx)
protocol_json="$build/protocol/protocol_json/protocol-json"
if [ ! -x "$protocol_json" ]; then
  echo "$(basename "$0"): $protocol_json is missing; build the host-release preset first" >&2
  exit 2
fi
wire() { "$protocol_json" "$1"; }
wire_quoted() { "$protocol_json" --quoted "$1"; }
command_page=$(wire command_page_path)
status_report=$(wire status_report_path)
rssi_report=$(wire rssi_report_path)

static_bodies() {  # DIR
  local f
  for f in "$command_page" "$status_report" "$rssi_report"; do mkdir -p "$1$(dirname "$f")"; done
  wire page_without_code >"$1$command_page"
  wire report_answer >"$1$status_report"
  wire report_answer >"$1$rssi_report"
  chmod -R a+rX "$1"
}
