// The three paths the firmware asks the web application for, and the queries of its two
// reports: "/Telvora/status.php?statusmotor=3", "/Telvora/registra.php?rssi=-45".
// Each is also a literal (the ROVER_PROTOCOL_ macros), so that the firmware's format
// strings join it at compile time and the image keeps the strings it always had.
#pragma once

#include <string_view>

#define ROVER_PROTOCOL_FIRMWARE_PATH_PREFIX "/Telvora/"
#define ROVER_PROTOCOL_COMMAND_PAGE_PATH ROVER_PROTOCOL_FIRMWARE_PATH_PREFIX "feed/index.php"
#define ROVER_PROTOCOL_STATUS_REPORT_PATH ROVER_PROTOCOL_FIRMWARE_PATH_PREFIX "status.php"
#define ROVER_PROTOCOL_RSSI_REPORT_PATH ROVER_PROTOCOL_FIRMWARE_PATH_PREFIX "registra.php"
#define ROVER_PROTOCOL_STATUS_REPORT_QUERY "statusmotor"
#define ROVER_PROTOCOL_RSSI_REPORT_QUERY "rssi"

namespace protocol {

inline constexpr std::string_view kCommandPagePath = ROVER_PROTOCOL_COMMAND_PAGE_PATH;
inline constexpr std::string_view kStatusReportPath = ROVER_PROTOCOL_STATUS_REPORT_PATH;
inline constexpr std::string_view kRssiReportPath = ROVER_PROTOCOL_RSSI_REPORT_PATH;

inline constexpr std::string_view kStatusReportQuery = ROVER_PROTOCOL_STATUS_REPORT_QUERY;  // the code the board runs
inline constexpr std::string_view kRssiReportQuery = ROVER_PROTOCOL_RSSI_REPORT_QUERY;      // dBm, negative

// Every firmware path starts so, and nothing else the web application serves does.
inline constexpr std::string_view kFirmwarePathPrefix = ROVER_PROTOCOL_FIRMWARE_PATH_PREFIX;

// The body of a report's answer: the firmware reads no more than that it came.
inline constexpr std::string_view kReportAnswer = "OK";

}  // namespace protocol
