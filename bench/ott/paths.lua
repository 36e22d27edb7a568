-- wrk script: spreads requests over the paths listed in a file (one absolute path per line),
-- each thread starting at its own offset so that the connections do not move in lockstep.
-- Usage: wrk -s paths.lua <base-url> -- <paths-file>
-- done() prints one machine-readable line that run.sh parses: exact byte and request counts
-- (wrk's own report rounds the bytes to two decimals of a unit).

local threads = {}
local counter = 1

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  local file = args[1]
  if not file then
    error("paths.lua: no paths file given (wrk ... -- <paths-file>)")
  end
  local f = assert(io.open(file, "r"))
  requests = {}
  for line in f:lines() do
    if line ~= "" then
      requests[#requests + 1] = wrk.format("GET", line)
    end
  end
  f:close()
  if #requests == 0 then
    error("paths.lua: " .. file .. " lists no path")
  end
  counter = (id or 0) % #requests + 1
end

function request()
  local r = requests[counter]
  counter = counter % #requests + 1
  return r
end

function done(summary, latency, reqs)
  local e = summary.errors
  io.write(string.format(
    "wrk-summary requests=%d bytes=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(99)))
end
