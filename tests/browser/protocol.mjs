// The robot's wire format as protocol/ (C++) states it, read from the JSON the build writes
// (tests/browser/protocol_json.cpp; ctest gives its path in ROVER_PROTOCOL_JSON), so that
// the scripts repeat none of it.
import fs from 'node:fs';

const file = process.env.ROVER_PROTOCOL_JSON;
if (!file) throw new Error('ROVER_PROTOCOL_JSON is not set: it names the build\'s protocol.json (ctest sets it)');
const wire = JSON.parse(fs.readFileSync(file, 'utf8'));

export const COMMAND_PAGE_PATH = wire.command_page_path;
export const COMMAND_MARKER = wire.command_marker;
export const FIRST_COMMAND_CODE = wire.first_command_code;
export const LAST_COMMAND_CODE = wire.last_command_code;
export const CODES = wire.codes;  // { stop: 0, forward: 1, ... }
export const statusReport = (code) => `${wire.status_report_path}?${wire.status_report_query}=${code}`;
export const rssiReport = (dbm) => `${wire.rssi_report_path}?${wire.rssi_report_query}=${dbm}`;
