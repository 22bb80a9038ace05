-- wrk script: the robot's cycle, a command fetch and its two reports in turn, each
-- request on a new connection (the server closes it), as the Wi-Fi module makes them.
local paths = {
  "/Telvora/feed/index.php",
  "/Telvora/status.php?statusmotor=1",
  "/Telvora/registra.php?rssi=-62",
}
local next_path = 0

request = function()
  next_path = next_path % #paths + 1
  -- A name rover-web knows (it refuses names it does not: DNS rebinding); the others take any.
  return wrk.format("GET", paths[next_path], { ["Host"] = "localhost", ["Connection"] = "close" })
end
