-- wrk script: each wrk thread is one device with one connection (run with -t N -c N).
--
-- mode "run" (korvane-server): the device logs in with its list (script/update.php), downloads
--   DOWNLOADS files of it (script/get.php f=I), sends the closing request (f=-1), and starts
--   again with a new login.
-- mode "downloads" (korvane-server): one login, then downloads only.
-- mode "static" (the nginx peer): GET /FILE for the same files, downloads only.
--
-- Environment: KORVANE_LOAD_MODE, KORVANE_LOAD_SERIAL_PREFIX, KORVANE_LOAD_PASSWORD,
-- KORVANE_LOAD_FILES (file count of the list), KORVANE_LOAD_DOWNLOADS (per run),
-- KORVANE_LOAD_NAMES (for "static": a file holding one URL path per line, in list order).

local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } korvane_timespec;
int clock_gettime(int clk_id, korvane_timespec *tp);
]]
local now_spec = ffi.new("korvane_timespec")
local function now_us()
    ffi.C.clock_gettime(1, now_spec) -- CLOCK_MONOTONIC
    return tonumber(now_spec.tv_sec) * 1000000 + tonumber(now_spec.tv_nsec) / 1000
end

local mode = os.getenv("KORVANE_LOAD_MODE") or "run"
local prefix = os.getenv("KORVANE_LOAD_SERIAL_PREFIX") or "load"
local password = os.getenv("KORVANE_LOAD_PASSWORD") or "load-pass"
local file_count = tonumber(os.getenv("KORVANE_LOAD_FILES") or "1000")
local downloads = tonumber(os.getenv("KORVANE_LOAD_DOWNLOADS") or "10")

local thread_count = 0
local threads = {}

function setup(thread)
    thread:set("device", thread_count)
    thread_count = thread_count + 1
    table.insert(threads, thread)
end

-- Per-thread state (each wrk thread runs its own copy of this script).
local names = {}
local cookie = nil
local step = 0          -- 0: login; 1..downloads: a download; downloads + 1: the closing request
local kind = nil        -- what the request in flight is
local started = 0
login_us = {}
download_us = {}
download_bytes = 0
-- Each download's start (monotonic microseconds) and size, and when the last answer ended: the
-- download rate counts only what started once every device was downloading, so that the logins
-- (each one a deliberate password hash) do not count against it.
download_start = {}
download_size = {}
first_download_us = 0
first_request_us = 0
last_answer_us = 0
logins = 0
errors = 0
error_kinds = {}

local function note_error(what)
    errors = errors + 1
    error_kinds[what] = (error_kinds[what] or 0) + 1
end

function init(args)
    math.randomseed(1000 + device)
    if mode == "static" then
        for line in io.lines(os.getenv("KORVANE_LOAD_NAMES")) do
            table.insert(names, line)
        end
    end
end

local form = { ["Content-Type"] = "application/x-www-form-urlencoded" }

local function with_cookie()
    local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
    if cookie then
        headers["Cookie"] = cookie
    end
    return headers
end

function request()
    started = now_us()
    if first_request_us == 0 then
        first_request_us = started
    end
    if mode == "static" then
        kind = "download"
        return wrk.format("GET", names[math.random(#names)], {})
    end
    if step == 0 then
        kind = "login"
        local body = "serial=" .. prefix .. device .. "&pwd=" .. password .. "&batch=1&clientversion=340"
        return wrk.format("POST", "/script/update.php", with_cookie(), body)
    elseif step <= downloads then
        kind = "download"
        return wrk.format("POST", "/script/get.php", with_cookie(), "f=" .. math.random(0, file_count - 1))
    else
        kind = "close"
        return wrk.format("POST", "/script/get.php", with_cookie(), "f=-1")
    end
end

function response(status, headers, body)
    local ended = now_us()
    local elapsed = ended - started
    last_answer_us = ended
    if status ~= 200 then
        note_error(kind .. " status " .. status)
        step = 0 -- start again with a login
        return
    end
    if kind == "login" then
        local set = headers["Set-Cookie"] or headers["set-cookie"]
        if not set or body:sub(1, 1) ~= "L" then
            note_error("login answer")
            return
        end
        cookie = set:match("^([^;]+)")
        logins = logins + 1
        table.insert(login_us, elapsed)
        step = 1
    elseif kind == "download" then
        if mode ~= "static" and body:sub(1, 2) ~= "BF" then
            note_error("download answer")
        end
        download_bytes = download_bytes + #body
        table.insert(download_us, elapsed)
        if first_download_us == 0 then
            first_download_us = started
        end
        table.insert(download_start, started)
        table.insert(download_size, #body)
        if mode == "run" then
            step = step + 1
        end
    else
        step = 0
    end
end

local function percentile(sorted, p)
    if #sorted == 0 then
        return 0
    end
    local i = math.max(1, math.min(#sorted, math.ceil(#sorted * p)))
    return sorted[i]
end

function done(summary, latency, requests)
    local all_login, all_download = {}, {}
    local bytes, total_logins, total_errors = 0, 0, summary.errors.status + summary.errors.connect +
        summary.errors.read + summary.errors.write + summary.errors.timeout
    local kinds = {}
    -- wrk starts its threads one after another, some of them seconds apart under load, and its own
    -- duration leaves that start out: the rates below are over the span the answers took.
    local window_start, window_end, span_start = 0, 0, math.huge
    local window_devices = 0 -- the devices that downloaded at all
    for _, t in ipairs(threads) do
        if t:get("first_request_us") > 0 then
            span_start = math.min(span_start, t:get("first_request_us"))
        end
        if t:get("first_download_us") > 0 then
            window_devices = window_devices + 1
            window_start = math.max(window_start, t:get("first_download_us"))
        end
        window_end = math.max(window_end, t:get("last_answer_us"))
    end
    if span_start == math.huge then
        span_start = window_end
    end
    local window_bytes = 0
    for _, t in ipairs(threads) do
        local starts, sizes = t:get("download_start"), t:get("download_size")
        for i, v in ipairs(starts) do
            if v >= window_start then window_bytes = window_bytes + sizes[i] end
        end
    end
    for _, t in ipairs(threads) do
        for _, v in ipairs(t:get("login_us")) do table.insert(all_login, v) end
        for _, v in ipairs(t:get("download_us")) do table.insert(all_download, v) end
        bytes = bytes + t:get("download_bytes")
        total_logins = total_logins + t:get("logins")
        total_errors = total_errors + t:get("errors")
        for k, v in pairs(t:get("error_kinds")) do kinds[k] = (kinds[k] or 0) + v end
    end
    table.sort(all_login)
    table.sort(all_download)
    local seconds = math.max(0, window_end - span_start) / 1e6
    -- One line of key=value pairs for the benchmark script to read.
    io.write(string.format(
        "RESULT seconds=%.3f logins=%d downloads=%d download_bytes=%d errors=%d " ..
        "window_seconds=%.3f window_bytes=%d window_devices=%d " ..
        "login_p50_ms=%.2f login_p99_ms=%.2f download_p50_ms=%.2f download_p99_ms=%.2f\n",
        seconds, total_logins, #all_download, bytes, total_errors,
        math.max(0, window_end - window_start) / 1e6, window_bytes, window_devices,
        percentile(all_login, 0.5) / 1000, percentile(all_login, 0.99) / 1000,
        percentile(all_download, 0.5) / 1000, percentile(all_download, 0.99) / 1000))
    for k, v in pairs(kinds) do
        io.write("ERROR " .. k .. ": " .. v .. "\n")
    end
end
