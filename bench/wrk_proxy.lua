-- Small GETs for wrk. The URL on wrk's command line names the server wrk connects to (a proxy,
-- or the origin itself); BENCH_TARGET (host:port) and BENCH_PATH name the origin resource.
-- BENCH_ABSOLUTE=1 sends absolute-form request lines, as a client of an HTTP proxy does;
-- BENCH_CLOSE=1 asks for one connection per request.
local target = os.getenv("BENCH_TARGET")
local path = os.getenv("BENCH_PATH") or "/"

wrk.method = "GET"
if os.getenv("BENCH_ABSOLUTE") == "1" then
  wrk.path = "http://" .. target .. path
else
  wrk.path = path
end
wrk.headers["Host"] = target
if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

-- One JSON line the harness reads; times in microseconds.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"p50_us":%d,"p99_us":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
