-- wrk script: the robot's cycle, a command fetch and its two reports in turn, each
-- request on a new connection (the server closes it), as the Wi-Fi module makes them.
-- The targets come from the wire format: side-by-side.sh puts them in ROBOT_MIX_PATHS.
local paths = {}
for target in string.gmatch(os.getenv("ROBOT_MIX_PATHS") or "", "%S+") do
  paths[#paths + 1] = target
end
if #paths == 0 then
  error("robot-mix.lua: ROBOT_MIX_PATHS names no request (side-by-side.sh sets it from protocol-json)")
end
local next_path = 0

request = function()
  next_path = next_path % #paths + 1
  -- A name rover-web knows (it refuses names it does not: DNS rebinding); the others take any.
  return wrk.format("GET", paths[next_path], { ["Host"] = "localhost", ["Connection"] = "close" })
end
